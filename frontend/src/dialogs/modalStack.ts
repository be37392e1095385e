// The open modal dialogs, newest last: only the newest takes keys, Tab stays inside it, and the page's shortcuts
// are inert while any is open.

const stack: HTMLElement[] = [];

/** Registers an open dialog; the returned function closes it and gives the focus back to the one beneath. */
export function openModal(box: HTMLElement): () => void {
  stack.push(box);
  return () => {
    const i = stack.indexOf(box);
    if (i < 0) return;
    const wasTop = i === stack.length - 1;
    stack.splice(i, 1);
    if (wasTop) stack.at(-1)?.focus();
  };
}

export const isTopModal = (box: HTMLElement): boolean => stack.at(-1) === box;
export const modalOpen = (): boolean => stack.length > 0;

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Moves the focus to the next (or, with Shift, previous) control inside the box, wrapping around. */
export function trapTab(box: HTMLElement, e: KeyboardEvent): void {
  const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
  e.preventDefault();
  if (items.length === 0) {
    box.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next]!.focus();
}
