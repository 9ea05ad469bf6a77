/**
 * Debug switches fixed when the interface is built (`VITE_…` build settings), both off in the shipped build.
 * `aiInvocationDebug` mounts the AI review panel and stops the session store from advancing sessions by itself;
 * `variableCenterDebugPanels` adds the Variable Hub cards to that panel.
 */

const TRUTHY_TEXTS: ReadonlySet<string> = new Set(['1', 'true', 'yes', 'on', 'enabled'])

/** A build setting counts as on when it is `true`, or a text that reads as one of the truthy words. */
export function isTruthyFlag(value: unknown): boolean {
  if (value === true) return true
  return typeof value === 'string' && TRUTHY_TEXTS.has(value.trim().toLowerCase())
}

// Each setting is named in full so the bundler replaces it with the build's value.
export function aiInvocationDebug(): boolean {
  return isTruthyFlag(import.meta.env.VITE_AI_INVOCATION_DEBUG)
}

export function variableCenterDebugPanels(): boolean {
  return isTruthyFlag(import.meta.env.VITE_VARIABLE_CENTER_DEBUG_PANELS)
}
