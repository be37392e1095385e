import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, invoke, type Update } from "../bridge";
import {
  AboutDialog,
  AgentSetupDialog,
  ConfirmDialog,
  GpuDiagnosticsDialog,
  TipScopeContext,
  UpdateDialog,
  UsageNoticeDialog,
} from "../dialogs";
import { QuickMode } from "../quick/QuickMode";
import { StudioMode } from "../studio/StudioMode";
import type { GpuSetupState } from "../records";
import { createPhotoStore, usePhotos } from "../photos/photoStore";
import { pageRuns } from "../runs/pageRuns";
import { closeGuard, useCloseQuestion } from "./closeGuard";
import { saveSettingsOnce, savedSettings, useSavedSettings } from "../settings";
import { GpuNotice } from "./GpuNotice";
import { GpuSetupScreen } from "./GpuSetupScreen";
import { Header } from "./Header";
import { ModelChooser } from "./ModelChooser";
import { ModelProblemBanner } from "./ModelProblemBanner";
import { SettingsDialog } from "./SettingsDialog";
import type { Mode, ModeProps } from "./modeProps";
import { selectScreen } from "./screen";
import { afterGpuSetup, rerunGpuSetup, runStartup } from "./startup";

function Centred({ text }: { text: string }) {
  return (
    <div className="flex h-full items-center justify-center text-sm text-zinc-400" data-testid="centred-status">
      {text}
    </div>
  );
}

export function AppShell() {
  const saved = useSavedSettings();
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const [activeModelId, setActiveModelId] = useState<string | null>(null);
  const [mode, setMode] = useState<Mode>("studio");
  const [photos] = useState(createPhotoStore);
  const files = usePhotos(photos);
  const [gpuChecked, setGpuChecked] = useState(false);
  const [gpuSetupState, setGpuSetupState] = useState<GpuSetupState | null>(null);
  const [gpuActive, setGpuActive] = useState(true);
  const [setupOverlayState, setSetupOverlayState] = useState<GpuSetupState | null>(null);
  const [showBrushHint, setShowBrushHint] = useState(false);
  const [showUsageNotice, setShowUsageNotice] = useState(false);
  const [showGpuNotice, setShowGpuNotice] = useState(false);
  const [pendingMode, setPendingMode] = useState<{ mode: Mode; run: string | null } | null>(null);
  const [update, setUpdate] = useState<Update | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [agentOpen, setAgentOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const closeQuestion = useCloseQuestion();
  useEffect(() => closeGuard.attach(), []);
  const started = useRef(false);
  const activeModelRef = useRef(activeModelId);
  activeModelRef.current = activeModelId;

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void runStartup({
      saved: (s) => savedSettings.replace(s),
      hints: (brush, usage) => {
        setShowBrushHint(brush);
        setShowUsageNotice(usage);
      },
      mode: setMode,
      gpuSetupState: setGpuSetupState,
      gpuChecked: () => setGpuChecked(true),
      gpuActive: setGpuActive,
      gpuNotice: () => setShowGpuNotice(true),
      activeModel: setActiveModelId,
      openPhotos: (paths) => photos.add(paths),
      update: setUpdate,
      settingsLoaded: () => setSettingsLoaded(true),
      log: (text, error) => console.error(text, error),
    });
  }, [photos]);

  const onGpuSetupComplete = useCallback(() => {
    setGpuChecked(true);
    setSetupOverlayState(null);
    afterGpuSetup({ gpuActive: setGpuActive }, activeModelRef.current);
  }, []);

  const switchTo = (m: Mode) => {
    setMode(m);
    saveSettingsOnce({ mode: m });
  };

  // A run belongs to its mode: leaving asks first and ends it; leaving Studio with photos frees its caches.
  const chooseMode = (m: Mode) => {
    if (m === mode) return;
    const run = pageRuns.current();
    if (run || (mode === "studio" && files.length > 0)) setPendingMode({ mode: m, run: run?.label ?? null });
    else switchTo(m);
  };

  const confirmSwitch = () => {
    const pending = pendingMode;
    setPendingMode(null);
    if (!pending) return;
    pageRuns.current()?.cancel();
    if (mode === "studio") {
      invoke("clear_all_preview_caches").catch((e: unknown) => console.error("Failed to clear preview caches:", errorText(e)));
    }
    switchTo(pending.mode);
  };

  // The background model is one choice for both modes, saved when it is made.
  const chooseBgModel = useCallback((id: string) => {
    setActiveModelId(id);
    saveSettingsOnce({ bgModelId: id });
  }, []);

  const dismissBrushHint = useCallback(() => {
    setShowBrushHint(false);
    saveSettingsOnce({ dismissBrushHint: true });
  }, []);

  const setUpGpuAgain = () => {
    setDiagnosticsOpen(false);
    setSettingsOpen(false);
    void rerunGpuSetup().then((s) => s && setSetupOverlayState(s));
  };

  const tipScope = useMemo(() => ({ mode, gpu: gpuActive }), [mode, gpuActive]);
  const screen = selectScreen({ settingsLoaded, gpuChecked, gpuSetupState, activeModelId });
  let body;
  switch (screen) {
    case "loading":
      body = <Centred text="Loading..." />;
      break;
    case "checking-gpu":
      body = <Centred text="Checking GPU..." />;
      break;
    case "gpu-setup":
      body = gpuSetupState ? <GpuSetupScreen state={gpuSetupState} onComplete={onGpuSetupComplete} /> : null;
      break;
    case "model-chooser":
      body = <ModelChooser onChosen={setActiveModelId} />;
      break;
    case "main": {
      const props: ModeProps = {
        bgModelId: activeModelId ?? "",
        onBgModelChange: chooseBgModel,
        photos,
        files,
        savedSettings: saved,
        showBrushHint,
        onDismissBrushHint: dismissBrushHint,
      };
      body = (
        <div className="flex h-full flex-col">
          <Header
            gpuActive={gpuActive}
            mode={mode}
            onMode={chooseMode}
            onAgentSetup={() => setAgentOpen(true)}
            onAbout={() => setAboutOpen(true)}
            onDiagnostics={() => setDiagnosticsOpen(true)}
            onSettings={() => setSettingsOpen(true)}
          />
          <ModelProblemBanner />
          <main className="relative min-h-0 flex-1">
            <TipScopeContext.Provider value={tipScope}>
              {mode === "studio" ? <StudioMode key="studio" {...props} /> : <QuickMode key="quick" {...props} />}
            </TipScopeContext.Provider>
          </main>
          {setupOverlayState ? (
            <div className="fixed inset-0 z-40 overflow-y-auto bg-zinc-950" data-testid="gpu-setup-overlay">
              <GpuSetupScreen state={setupOverlayState} onComplete={onGpuSetupComplete} />
            </div>
          ) : null}
          {showGpuNotice ? (
            <GpuNotice
              onDiagnostics={() => {
                setShowGpuNotice(false);
                setDiagnosticsOpen(true);
              }}
              onDontShowAgain={() => {
                setShowGpuNotice(false);
                saveSettingsOnce({ dismissGpuToast: true });
              }}
              onClose={() => setShowGpuNotice(false)}
            />
          ) : null}
        </div>
      );
      break;
    }
  }

  return (
    <div className="h-full" data-screen={screen}>
      {body}
      {pendingMode ? (
        <ConfirmDialog
          title={pendingMode.run ? "Stop the run and switch?" : "Switch mode?"}
          message={
            pendingMode.run
              ? `${pendingMode.run} is still running. Switching modes stops it after the current photo; photos already done stay done.`
              : "Switching away from Studio Mode will clear all preview caches and free memory. Your original images are not affected."
          }
          confirmLabel={pendingMode.run ? "Stop and switch" : "Switch"}
          cancelLabel="Stay"
          onConfirm={confirmSwitch}
          onCancel={() => setPendingMode(null)}
        />
      ) : null}
      {closeQuestion ? (
        <ConfirmDialog
          title="Stop the run and close?"
          message={`${closeQuestion} is still running. Closing stops it; photos already done stay done.`}
          confirmLabel="Stop and close"
          cancelLabel="Keep running"
          onConfirm={closeGuard.stopAndClose}
          onCancel={closeGuard.stay}
        />
      ) : null}
            {aboutOpen ? <AboutDialog onClose={() => setAboutOpen(false)} /> : null}
      {agentOpen ? <AgentSetupDialog onClose={() => setAgentOpen(false)} /> : null}
      {settingsOpen && activeModelId !== null ? (
        <SettingsDialog bgModelId={activeModelId} onBgModelChange={chooseBgModel} onSetUpGpu={setUpGpuAgain} onClose={() => setSettingsOpen(false)} />
      ) : null}
      {diagnosticsOpen ? <GpuDiagnosticsDialog onClose={() => setDiagnosticsOpen(false)} onSetUpGpu={setUpGpuAgain} /> : null}
      {update && screen === "main" ? <UpdateDialog update={update} onDismiss={() => setUpdate(null)} /> : null}
      {showUsageNotice && screen === "main" ? (
        <UsageNoticeDialog
          onClose={() => {
            setShowUsageNotice(false);
            saveSettingsOnce({ telemetryNoticeShown: true });
          }}
          onTurnOff={() => {
            setShowUsageNotice(false);
            saveSettingsOnce({ telemetryNoticeShown: true, telemetryOptOut: true });
          }}
        />
      ) : null}
    </div>
  );
}
