// A background model file that cannot be loaded is the model's problem, whatever photo showed it: the back end's
// text starts "Background model '<id>' could not be loaded". The page keeps the last such problem until the user
// downloads the model again, chooses a file, or dismisses it.

import { useSyncExternalStore } from "react";
import { errorText, invoke, openDialog } from "../bridge";

export interface ModelProblem {
  modelId: string;
  text: string;
}

const PATTERN = /^Background model '([^']+)' could not be loaded/;

let current: ModelProblem | null = null;
const listeners = new Set<() => void>();
const set = (p: ModelProblem | null) => {
  current = p;
  for (const l of [...listeners]) l();
};

/** The problem a failure's text reports, if it is a model that cannot be loaded. */
export function modelProblemOf(error: unknown): ModelProblem | null {
  const text = errorText(error);
  const m = PATTERN.exec(text);
  return m ? { modelId: m[1]!, text } : null;
}

/** Records the failure when it is a model problem. */
export function noteFailure(error: unknown): void {
  const p = modelProblemOf(error);
  if (p) set(p);
}

export const clearModelProblem = () => set(null);

export function useModelProblem(): ModelProblem | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => current,
  );
}

/** Opens the file dialog and installs the chosen file as `modelId`; false when the user chose nothing. */
export async function chooseModelFile(modelId: string): Promise<boolean> {
  const [file] = await openDialog({ title: "Choose a background model file", filters: [{ name: "ONNX model", extensions: ["onnx"] }] });
  if (!file) return false;
  await invoke("use_model_file", { modelId, path: file });
  return true;
}
