// Every command the page sends: its name, its argument record and its result record. `invoke` takes only these
// names and these fields, so a misspelt command or argument fails the type check.
import type {
  AgentSetupInfo,
  AppSettings,
  ExportResult,
  GpuDiagnostics,
  GpuInfo,
  GpuSetupState,
  ModelCatalogueEntry,
  ModelDownloadStatus,
  PreviewResult,
} from "../records";
import type { EditConfig } from "../settings/config";

type None = Record<string, never>;
type Cmd<A, R> = { args: A; result: R };

export interface BrushStroke {
  pixels: [number, number][];
  value: number;
  radius: number;
}

export interface SmartSelection {
  sampleX: number;
  sampleY: number;
  tolerance: number;
  value: number;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface AskArgs {
  message: string;
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

interface PhotoArgs {
  imagePath: string;
}

interface MaskArgs extends PhotoArgs {
  config: EditConfig;
  /** names of the layer texts the page holds: left out of the result */
  knownLayers?: string[];
  /** the product as raw pixels the page fetches (`preview_layer`) instead of PNG text */
  rawLayers?: boolean;
  /** false: no composed preview JPEG in the result (true when absent) */
  composite?: boolean;
}

export interface Commands {
  agent_setup_info: Cmd<None, AgentSetupInfo>;
  apply_brush_stroke: Cmd<MaskArgs & { stroke: BrushStroke }, PreviewResult>;
  apply_smart_selection: Cmd<MaskArgs & { selection: SmartSelection }, PreviewResult>;
  check_gpu_setup: Cmd<None, GpuSetupState>;
  /** [total bytes, available bytes, percent available] */
  check_memory: Cmd<None, unknown>;
  check_models: Cmd<None, ModelDownloadStatus[]>;
  /** where models are downloaded and installed */
  models_folder: Cmd<None, string>;
  clear_all_preview_caches: Cmd<None, null>;
  detect_hardware: Cmd<None, GpuInfo>;
  download_gpu_libs_cmd: Cmd<None, null>;
  /** `replace`: download even over an existing (damaged) file */
  download_model_cmd: Cmd<{ modelId: string; replace?: boolean }, null>;
  evict_preview_cache: Cmd<PhotoArgs, null>;
  /** `nextImagePath`: the photo a run exports next, cut out beside this export (turned by `nextSourceRotation`);
   * `skipExisting`: a photo whose every file is in the folder is not exported again (the result says `skipped`) */
  export_single: Cmd<
    PhotoArgs & {
      config: EditConfig;
      outputDir: string;
      outputPath?: string;
      nextImagePath?: string;
      nextSourceRotation?: number;
      skipExisting?: boolean;
    },
    ExportResult
  >;
  get_available_models: Cmd<None, ModelCatalogueEntry[]>;
  /** a JPEG as Base64 */
  get_thumbnail: Cmd<PhotoArgs, string>;
  /** a preview layer the back end keeps as raw pixels: its RGBA rows as Base64 */
  preview_layer: Cmd<{ token: string; firstRow?: number; rowCount?: number }, string>;
  /** the photos named on the program's command line */
  launch_paths: Cmd<None, string[]>;
  gpu_diagnostics_cmd: Cmd<None, GpuDiagnostics>;
  load_original_preview: Cmd<PhotoArgs & { sourceRotation: number }, PreviewResult>;
  load_settings: Cmd<None, AppSettings | null>;
  preload_bg_model: Cmd<{ bgModelId: string }, null>;
  /** `nextImagePath`: the photo a run previews next, cut out beside this preview (turned by `nextSourceRotation`) */
  process_single_preview: Cmd<
    PhotoArgs & {
      config: EditConfig;
      forceBgRemoval: boolean;
      nextImagePath?: string;
      nextSourceRotation?: number;
      /** names of the layer texts the page holds: left out of the result */
      knownLayers?: string[];
      /** the product as raw pixels the page fetches (`preview_layer`) instead of PNG text */
      rawLayers?: boolean;
      /** false: no composed preview JPEG in the result (true when absent) */
      composite?: boolean;
    },
    PreviewResult
  >;
  reset_gpu_setup: Cmd<None, null>;
  reset_mask_refinement: Cmd<MaskArgs, PreviewResult>;
  rotate_source: Cmd<PhotoArgs & { clockwise: boolean }, PreviewResult>;
  save_settings: Cmd<{ settings: AppSettings }, null>;
  scan_folder: Cmd<{ path: string }, string[]>;
  skip_gpu_setup: Cmd<None, null>;
  /** [product PNG as Base64, width, height] */
  upscale_preview_cmd: Cmd<PhotoArgs, [string, number, number]>;
  /** whether Upscale 4x can take the previewed photo's cut-out, and why not */
  upscale_fit: Cmd<PhotoArgs, { fits: boolean; width: number; height: number; reason: string | null }>;
  /** installs a model file the user has under its catalogue id once it loads; the installed path */
  use_model_file: Cmd<{ modelId: string; path: string }, string>;
  "plugin:app|version": Cmd<None, string>;
  "plugin:dialog|open": Cmd<{ options: OpenDialogOptions }, string | string[] | null>;
  "plugin:dialog|save": Cmd<{ options: SaveDialogOptions }, string | null>;
  "plugin:dialog|ask": Cmd<AskArgs, boolean>;
  "plugin:dialog|confirm": Cmd<AskArgs, boolean>;
  "plugin:dialog|message": Cmd<Omit<AskArgs, "okLabel" | "cancelLabel">, null>;
  "plugin:opener|open_url": Cmd<{ url: string }, null>;
  "plugin:opener|reveal_item_in_dir": Cmd<{ path: string }, null>;
  "plugin:process|restart": Cmd<None, null>;
  "plugin:updater|check": Cmd<None, UpdateInfo | null>;
  "plugin:updater|download_and_install": Cmd<None, null>;
  /** closes the window without asking again */
  "plugin:window|close": Cmd<None, null>;
  /** while guarded, the user's close of the window is passed to the page as "close-requested" */
  "plugin:window|guard_close": Cmd<{ guarded: boolean }, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ResultOf<K extends CommandName> = Commands[K]["result"];
/** The argument list of a command: optional when the command takes none. */
export type ArgList<K extends CommandName> = ArgsOf<K> extends None ? [args?: None] : [args: ArgsOf<K>];

/** A typed call to the back end; modules take one of these so tests can hand in their own. */
export type Invoke = <K extends CommandName>(cmd: K, ...args: ArgList<K>) => Promise<ResultOf<K>>;
