import { Dialog, DialogTitle } from "./Dialog";

// Neither Escape nor the backdrop closes it: the user answers.
export function UsageNoticeDialog({ onClose, onTurnOff }: { onClose: () => void; onTurnOff: () => void }) {
  return (
    <Dialog title="A note on usage stats" testId="usage-notice">
      <DialogTitle>A note on usage stats</DialogTitle>
      <p className="mb-5 text-sm text-zinc-300">
        A future update will let Brisquel share anonymous usage stats (no photos, ever) to help us find bugs and improve
        the app. This preference is <strong className="text-white">on by default</strong>. You can turn it off now or
        anytime in Settings.
      </p>
      <div className="flex justify-end gap-2">
        <button className="btn-secondary" onClick={onTurnOff}>
          Turn it off
        </button>
        <button className="btn-primary" data-autofocus onClick={onClose}>
          Got it
        </button>
      </div>
    </Dialog>
  );
}
