// JSON forms of the back end's records as the page receives and sends them.

export type Rgb = [number, number, number];

export type BgType = "none" | "white" | "black" | "custom" | "gradient" | "image" | "preset" | "transparent";
export type ShadowType = "off" | "dropShadow" | "floorShadow" | "realistic" | "hyperRealistic";
export type ExportFormat = "jpeg" | "png" | "webp";
export type GradientStyle = "linear" | "radial";

export interface GradientConfig {
  style: GradientStyle;
  color1: Rgb;
  color2: Rgb;
  angle: number;
}

export interface ImageTransform {
  scale: number;
  rotation: number;
  offsetX: number;
  offsetY: number;
}

export interface BackgroundSetting {
  bgType: BgType;
  customColor?: Rgb;
  gradient?: GradientConfig;
  imagePath?: string;
  presetId?: string;
  imageTransform?: ImageTransform;
}

export interface ShadowSettings {
  enabled: boolean;
  opacity: number;
  shadowType: ShadowType;
  lightAzimuth?: number;
  lightElevation?: number;
  shadowDistance?: number;
  blurRadius?: number;
}

export interface CustomPreset {
  width: number;
  height: number;
}

// Every key optional; null from the back end means absent.
export interface AppSettings {
  removeBg?: boolean | null;
  bgModelId?: string | null;
  mode?: string | null;
  background?: BackgroundSetting | null;
  shadow?: ShadowSettings | null;
  lightingEnabled?: boolean | null;
  lightingIntensity?: number | null;
  autoExposure?: boolean | null;
  exportFormat?: ExportFormat | null;
  jpegQuality?: number | null;
  cropPresets?: string[] | null;
  customPreset?: CustomPreset | null;
  productFillPercent?: number | null;
  lastOutputDir?: string | null;
  windowWidth?: number | null;
  windowHeight?: number | null;
  windowX?: number | null;
  windowY?: number | null;
  installId?: string | null;
  telemetryNoticeShown?: boolean | null;
  telemetryOptOut?: boolean | null;
  cudnnVersion?: string | null;
  cudnnDir?: string | null;
  gpuSetupSkipped?: boolean | null;
  gpuSetupSkipFlow?: number | null;
  ortCudaVersion?: string | null;
  cudaRuntimeVersion?: string | null;
  dismissGpuToast?: boolean | null;
  dismissBrushHint?: boolean | null;
}

export type GpuSetupState =
  | { type: "NoNvidiaGpu" }
  | { type: "DriverTooOld"; gpuName: string; driverCudaVersion: string | null }
  | {
      type: "NeedsGpuLibs";
      gpuName: string;
      needsCudaRuntime: boolean;
      needsCudnn: boolean;
      needsOrtCuda: boolean;
      downloadMb: number;
    }
  | { type: "Ready"; gpuName: string }
  | { type: "Skipped" };

export interface GpuDiagnostics {
  gpuName: string | null;
  provider: string;
  driverCudaVersion: string | null;
  cudaRuntimeStatus: string;
  cudnnStatus: string;
  ortCudaStatus: string;
  computeCapability: string | null;
  status: string;
  gpuActive: boolean;
  setupSkipped: boolean;
}

export interface GpuInfo {
  hasCuda: boolean;
  gpuName: string | null;
  vramMb: number | null;
  recommendedModel: string;
  supportsFp16: boolean;
}

export interface ModelCatalogueEntry {
  id: string;
  name: string;
  description: string;
  url: string;
  sizeMb: number;
  sha256?: string | null;
}

// [model id, downloaded]
export type ModelDownloadStatus = [string, boolean];

export interface GpuDownloadProgress {
  phase: string;
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
}

export interface ModelDownloadProgress {
  modelId: string;
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
}

export interface AgentSetupInfo {
  cliPath: string;
  mcpPath: string;
  claudeCodeSnippet: string;
  claudeDesktopJson: string;
  isDevBuild: boolean;
  isAppimage: boolean;
}

export interface PreviewResult {
  previewBase64: string;
  originalBase64: string;
  previewWidth: number;
  previewHeight: number;
  presetName: string | null;
  productBase64: string | null;
  shadowBase64: string | null;
  shadowWidth: number | null;
  shadowHeight: number | null;
  backgroundBase64: string | null;
  backgroundNativeWidth: number | null;
  backgroundNativeHeight: number | null;
  exportCanvasWidth: number | null;
  exportCanvasHeight: number | null;
  productWidth: number | null;
  productHeight: number | null;
  cropOffsetX: number | null;
  cropOffsetY: number | null;
  originalWidth: number | null;
  originalHeight: number | null;
  /** Where the export places the product layer: its frame (none: the photo-sized composition) and size, the scale
   * from the layer's pixels to the frame's, the layer's centre before the product transform, the product's tight
   * box inside the layer, the share of the shadow canvas's side the layer's larger side takes, and the product turn
   * (degrees) the shadow canvas was drawn for. Optional: older results and fakes may lack them. */
  frameId?: string | null;
  frameWidth?: number | null;
  frameHeight?: number | null;
  productFit?: number | null;
  productCenterX?: number | null;
  productCenterY?: number | null;
  tightBoxX?: number | null;
  tightBoxY?: number | null;
  tightBoxWidth?: number | null;
  tightBoxHeight?: number | null;
  shadowFit?: number | null;
  shadowRotation?: number | null;
  /** Names of the layer texts. A text the request listed in `knownLayers` is left out (null, the original's empty):
   * the page keeps the one it holds under that name. */
  productToken?: string | null;
  shadowToken?: string | null;
  backgroundToken?: string | null;
  originalToken?: string | null;
  /** The product and canvas shadow layers' sizes when they are kept as raw RGBA pixels instead of sent as text
   * (asked for with `rawLayers`): the page fetches them by `productToken` and `shadowToken`. */
  productRaw?: RawSize | null;
  shadowRaw?: RawSize | null;
}

export interface RawSize {
  width: number;
  height: number;
}

export interface AmazonCheck {
  presetId: string;
  passed: boolean;
  message: string;
  whitePercent: number | null;
}

export interface ExportResult {
  paths: string[];
  amazonWarnings: AmazonCheck[];
  /** what the export left out and why (Smart Upscale skipped) */
  notes?: string[];
  /** every file was already in the folder; nothing was written */
  skipped?: boolean;
}

export interface BatchProgress {
  current: number;
  total: number;
  currentFile: string;
  step: string;
}

export interface PreviewProgress {
  step: string;
  percent: number;
}
