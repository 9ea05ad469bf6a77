/**
 * An answer's record whose fields a view reads as they come (the story's evolution, its anchors): the one
 * place the UI allows `any`, so every other loose value stays `unknown` until it is checked.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type LooseRecord = Record<string, any>
