// Model presence for the modes: the background models that suit the hardware, the selected model's
// download, and the depth model realistic shadows need.

import { useEffect, useRef, useState } from "react";
import { downloadModel } from "../app/downloads";
import { useModelDownload } from "../app/useDownload";
import { invoke } from "../bridge";
import type { ModelDownloadStatus, ShadowType } from "../records";
import { isBgModel, wholePercent } from "../settings";

export const DEPTH_MODEL_ID = "depth-anything-v2-small";

export async function modelStatuses(): Promise<ModelDownloadStatus[]> {
  const r = await invoke("check_models");
  return Array.isArray(r) ? (r.filter((e) => Array.isArray(e) && typeof e[0] === "string") as ModelDownloadStatus[]) : [];
}

export function suitedBgModels(all: ModelDownloadStatus[], supportsFp16: boolean): ModelDownloadStatus[] {
  return all.filter(([id]) => isBgModel(id) && id.endsWith("-fp32") !== supportsFp16);
}

export interface ModelStatus {
  bgModelStatuses: ModelDownloadStatus[];
  downloadingBgModel: boolean;
  downloadPercent: number | null;
}

/** Lists the background models and downloads the selected one when background removal needs it. */
export function useModelStatus(bgModelId: string, removeBg: boolean): ModelStatus {
  const [statuses, setStatuses] = useState<ModelDownloadStatus[]>([]);
  const [loaded, setLoaded] = useState(false);
  const dl = useModelDownload(bgModelId || null);
  const tried = useRef(new Set<string>());
  useEffect(() => {
    let live = true;
    Promise.all([modelStatuses(), invoke("detect_hardware").catch(() => null)]).then(
      ([all, hw]) => {
        if (!live) return;
        setStatuses(suitedBgModels(all, !!hw?.supportsFp16));
        setLoaded(true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const listedMissing = statuses.some(([id, ok]) => id === bgModelId && !ok);
  useEffect(() => {
    if (!loaded || !removeBg || !listedMissing || dl.running || tried.current.has(bgModelId)) return;
    // One automatic attempt per model while the mode is shown; the user can retry by choosing again.
    tried.current.add(bgModelId);
    downloadModel(bgModelId).then(
      () => setStatuses((s) => s.map(([id, ok]) => [id, ok || id === bgModelId])),
      () => {},
    );
  }, [loaded, removeBg, listedMissing, bgModelId, dl.running]);
  useEffect(() => {
    // Choosing another model gives the previous one a fresh attempt later.
    const attempts = tried.current;
    return () => {
      attempts.delete(bgModelId);
    };
  }, [bgModelId]);
  return {
    bgModelStatuses: statuses,
    downloadingBgModel: dl.running,
    downloadPercent: dl.running ? wholePercent(dl.progress?.percent) : null,
  };
}

/** Downloads the depth model when a realistic shadow type is chosen; true while it downloads. */
export function useDepthModelGuard(shadowType: ShadowType): boolean {
  const needs = shadowType === "realistic" || shadowType === "hyperRealistic";
  const dl = useModelDownload(DEPTH_MODEL_ID);
  const tried = useRef(false);
  useEffect(() => {
    if (!needs || dl.running || tried.current) return;
    let live = true;
    modelStatuses().then(
      (all) => {
        if (!live) return;
        const entry = all.find(([id]) => id === DEPTH_MODEL_ID);
        if (entry && entry[1]) return;
        tried.current = true;
        downloadModel(DEPTH_MODEL_ID).catch(() => {});
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [needs, dl.running]);
  return dl.running;
}
