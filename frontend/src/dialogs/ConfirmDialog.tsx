import { Dialog, DialogTitle } from "./Dialog";

export function ConfirmDialog({
  title,
  message,
  confirmLabel = "Yes",
  cancelLabel = "Cancel",
  onConfirm,
  onCancel,
}: {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <Dialog title={title} onDismiss={onCancel} testId="confirm-dialog">
      <DialogTitle>{title}</DialogTitle>
      <p className="mb-5 text-sm text-zinc-300">{message}</p>
      <div className="flex justify-end gap-2">
        <button className="btn-secondary" data-autofocus onClick={onCancel}>
          {cancelLabel}
        </button>
        <button className="btn-primary" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}
