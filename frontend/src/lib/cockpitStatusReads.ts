/**
 * The cockpit's reads of a book's autopilot status, and the actions whose outcome only the backend knows.
 *
 * A read sent before an action (stop, lifting a suspension) may answer after it with what the book was before; and
 * a status the page sets itself before the backend has answered may be one the backend never reaches (a refused or
 * slow request). So the cockpit shows what a read answered, and after an action only a read sent once the action
 * was answered.
 */

export interface StatusReadsOptions<S> {
  read: (signal: AbortSignal) => Promise<S>
  answered: (status: S) => void
  failed: (error: unknown) => void
  /** After every read; `current` is false for one a later read has superseded, whose outcome was dropped. */
  settled: (current: boolean) => void
}

export interface StatusReads {
  /** A timer's read: none while another is in flight. */
  poll: () => Promise<void>
  /** A read that supersedes the one in flight: only its outcome is shown. */
  fresh: () => Promise<void>
  /** The cockpit goes: no outcome is shown any more. */
  dispose: () => void
}

export function createStatusReads<S>(options: StatusReadsOptions<S>): StatusReads {
  let generation = 0
  let inFlight: AbortController | undefined

  async function run(): Promise<void> {
    const mine = ++generation
    const controller = new AbortController()
    inFlight = controller
    try {
      const answer = await options.read(controller.signal)
      if (mine === generation) options.answered(answer)
    } catch (error) {
      if (mine === generation) options.failed(error)
    } finally {
      if (inFlight === controller) inFlight = undefined
      options.settled(mine === generation)
    }
  }

  return {
    poll: () => (inFlight ? Promise.resolve() : run()),
    fresh: () => {
      inFlight?.abort()
      inFlight = undefined
      return run()
    },
    dispose: () => {
      generation += 1
      inFlight?.abort()
      inFlight = undefined
    },
  }
}

export type ActionOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown }

/**
 * Sends an action and then reads the status afresh, whatever the action's outcome: the page learns what the
 * backend did from that read, never from a guess made before the answer. Resolves once the read has been shown.
 */
export async function settleAction<T>(
  send: () => Promise<T>,
  reads: Pick<StatusReads, 'fresh'>,
): Promise<ActionOutcome<T>> {
  let outcome: ActionOutcome<T>
  try {
    outcome = { ok: true, value: await send() }
  } catch (error) {
    outcome = { ok: false, error }
  }
  await reads.fresh()
  return outcome
}
