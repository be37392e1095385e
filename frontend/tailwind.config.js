/** @type {import('tailwindcss').Config} */
export default {
  darkMode: "class",
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        surface: { DEFAULT: "#18181b", raised: "#27272a", sunken: "#0f0f11" },
        accent: { DEFAULT: "#6366f1", hover: "#818cf8" },
      },
      keyframes: {
        "fade-in": { from: { opacity: "0" }, to: { opacity: "1" } },
        // A pulse of the colour: an opacity pulse gives every tile layers of its own in the window's compositor,
        // all made in the frame that first shows the strip.
        "pulse-tile": { "0%, 100%": { backgroundColor: "#3f3f46" }, "50%": { backgroundColor: "#27272a" } },
      },
      animation: {
        "pulse-tile": "pulse-tile 2s cubic-bezier(0.4, 0, 0.6, 1) infinite",
      },
    },
  },
  plugins: [],
};
