import { useState } from "react";
import { errorText, invoke } from "../bridge";
import { downloadModel } from "./downloads";
import { chooseModelFile, clearModelProblem, useModelProblem } from "./modelProblem";

// A model file that cannot be loaded: said once for the page, with the two ways to a working model.
export function ModelProblemBanner() {
  const problem = useModelProblem();
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!problem) return null;
  const fixed = () => {
    invoke("preload_bg_model", { bgModelId: problem.modelId }).catch(() => {});
    clearModelProblem();
    setBusy(null);
  };
  const failed = (e: unknown) => {
    setBusy(null);
    setError(errorText(e));
  };
  const again = () => {
    setBusy("Downloading the model again...");
    setError(null);
    downloadModel(problem.modelId, true).then(fixed, failed);
  };
  const choose = () => {
    setBusy("Checking the model file...");
    setError(null);
    chooseModelFile(problem.modelId).then((installed) => (installed ? fixed() : setBusy(null)), failed);
  };
  return (
    <div className="flex flex-col gap-1 border-b border-red-900 bg-red-950 px-4 py-2 text-xs text-red-100" data-testid="model-problem">
      <div className="flex flex-wrap items-center gap-3">
        <span className="font-medium">{`The background model (${problem.modelId}) could not be loaded: the file is damaged or incomplete.`}</span>
        <button type="button" className="rounded bg-red-800 px-2 py-1 hover:bg-red-700 disabled:opacity-50" disabled={busy !== null} onClick={again}>
          Download it again
        </button>
        <button type="button" className="rounded bg-zinc-800 px-2 py-1 hover:bg-zinc-700 disabled:opacity-50" disabled={busy !== null} onClick={choose}>
          Choose a model file
        </button>
        <button type="button" className="ml-auto text-red-300 hover:text-white" onClick={clearModelProblem}>
          dismiss
        </button>
      </div>
      {busy && <span>{busy}</span>}
      {error && <span className="text-red-300">{error}</span>}
      <span className="text-red-300/80">{problem.text}</span>
    </div>
  );
}
