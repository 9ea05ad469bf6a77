/** Cuts a server-sent event body into frames at blank lines, across arbitrary network reads. */
export class SseFrameBuffer {
  private buffer = ''

  /** Appends a piece of text and returns the frames it completed. */
  push(text: string): string[] {
    this.buffer += text.replace(/\r\n?/g, '\n')
    const frames: string[] = []
    let cut = this.buffer.indexOf('\n\n')
    while (cut >= 0) {
      frames.push(this.buffer.slice(0, cut))
      this.buffer = this.buffer.slice(cut + 2)
      cut = this.buffer.indexOf('\n\n')
    }
    return frames
  }

  /** What is left when the body ends: a last frame that lacked its blank line. */
  flush(): string[] {
    const rest = this.buffer
    this.buffer = ''
    return rest.trim() ? [rest] : []
  }
}

/** The JSON objects of a frame's "data: " lines; lines that do not parse are dropped. */
export function dataObjectsOfFrame(frame: string): Record<string, unknown>[] {
  const objects: Record<string, unknown>[] = []
  for (const line of frame.split('\n')) {
    if (!line.startsWith('data: ')) continue
    try {
      const value: unknown = JSON.parse(line.slice(6))
      if (value && typeof value === 'object' && !Array.isArray(value)) objects.push(value as Record<string, unknown>)
    } catch {
      // A broken line leaves the rest of the stream intact.
    }
  }
  return objects
}

/** One event of a frame: its "event: " name (empty when none) and the JSON object of its "data: " line. */
export interface NamedEvent {
  event: string
  data: Record<string, unknown>
}

/** The events of a frame that names them ("event: x" then "data: {…}"); data that does not parse is dropped. */
export function namedEventsOfFrame(frame: string): NamedEvent[] {
  let name = ''
  const events: NamedEvent[] = []
  for (const line of frame.split('\n')) {
    if (line.startsWith('event:')) name = line.slice(6).trim()
    if (!line.startsWith('data: ')) continue
    for (const data of dataObjectsOfFrame(line)) events.push({ event: name, data })
  }
  return events
}
