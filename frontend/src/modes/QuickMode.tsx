export { QuickMode } from "../quick/QuickMode";
