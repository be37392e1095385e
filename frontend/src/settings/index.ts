export * from "./config";
export * from "./rules";
export * from "./save";
export * from "./store";
export * from "./tables";
export * from "./text";
export * from "./useSettingsSave";
