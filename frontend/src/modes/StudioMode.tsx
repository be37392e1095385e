export { StudioMode } from "../studio/StudioMode";
