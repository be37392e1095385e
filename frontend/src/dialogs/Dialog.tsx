import { useEffect, useRef, type ReactNode } from "react";
import { isTopModal, openModal, trapTab } from "./modalStack";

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

  // The newest dialog holds the focus and takes Escape and Tab; keys never reach the page behind it.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const close = openModal(el);
    const first = el.querySelector<HTMLElement>("[data-autofocus]");
    (first ?? el).focus();
    const onKey = (e: KeyboardEvent) => {
      if (!isTopModal(el)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        dismiss.current?.();
      } else if (e.key === "Tab") {
        trapTab(el, e);
      } else if (!el.contains(e.target as Node)) {
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      close();
    };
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
