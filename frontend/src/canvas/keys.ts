// Shortcuts never fire while the user types into a field or works a selector.
export function isTypingTarget(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag !== "INPUT") return false;
  const type = (t as HTMLInputElement).type;
  return !["checkbox", "radio", "button", "range", "color", "submit", "reset"].includes(type);
}

// Enter on a button, link or other pressable control presses it; it is no shortcut there.
export function isPressable(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  return t.tagName === "BUTTON" || t.tagName === "A" || t.getAttribute("role") === "button" || (t.tagName === "INPUT" && isTypingTarget(t) === false);
}
