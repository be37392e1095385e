import { useEffect, useRef, type ReactNode } from "react";

// A modal centred over a dimmed, blurred backdrop. `onDismiss` (Escape, a press on the backdrop) is left out
// where the dialog may not be dismissed that way. The element marked data-autofocus gets the first focus.
export function Dialog({
  title,
  children,
  onDismiss,
  width = "max-w-md",
  testId,
}: {
  title: string;
  children: ReactNode;
  onDismiss?: (() => void) | undefined;
  width?: string;
  testId?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  useEffect(() => {
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]");
    (first ?? box.current)?.focus();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        dismiss.current?.();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm"
      data-testid="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) dismiss.current?.();
      }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        data-testid={testId}
        className={`panel w-full ${width} max-h-[90vh] overflow-y-auto p-5 shadow-2xl outline-none`}
      >
        {children}
      </div>
    </div>
  );
}

export function DialogTitle({ children }: { children: ReactNode }) {
  return <h2 className="mb-3 text-lg font-semibold text-white">{children}</h2>;
}
