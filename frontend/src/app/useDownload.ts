import { useSyncExternalStore } from "react";
import { downloadState, subscribeDownloads, type DownloadState } from "./downloads";

export function useModelDownload(id: string | null): DownloadState {
  const get = () => downloadState(id ?? "");
  return useSyncExternalStore(subscribeDownloads, get, get);
}
