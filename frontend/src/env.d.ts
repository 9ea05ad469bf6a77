/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Build setting: review AI sessions by hand in the debug panel instead of advancing them automatically. */
  readonly VITE_AI_INVOCATION_DEBUG?: string | boolean
  /** Build setting: show the Variable Hub cards of the AI review panel. */
  readonly VITE_VARIABLE_CENTER_DEBUG_PANELS?: string | boolean
}
