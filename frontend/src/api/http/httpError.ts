/** The failure of the fetch wrapper: the status, its text and the parsed body of the answer. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly statusText: string,
    readonly body: unknown,
  ) {
    super(`HTTP ${status} ${statusText}`.trim())
    this.name = 'HttpError'
  }
}
