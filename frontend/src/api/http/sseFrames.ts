/** Cuts a server-sent event body into frames at blank lines, across arbitrary network reads. */
export class SseFrameBuffer {
  private buffer = ''
  // A piece that ends in a carriage return may end in the middle of a CRLF pair: the return waits for the next
  // piece, or one line end is read as two and cuts a frame short.
  private heldReturn = false

  /** Appends a piece of text and returns the frames it completed. */
  push(text: string): string[] {
    let incoming = this.heldReturn ? `\r${text}` : text
    this.heldReturn = incoming.endsWith('\r')
    if (this.heldReturn) incoming = incoming.slice(0, -1)
    this.buffer += incoming.replace(/\r\n?/g, '\n')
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
    const rest = this.heldReturn ? `${this.buffer}\n` : this.buffer
    this.heldReturn = false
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

/** One named-event frame: its event name ("message" when the frame names none) and its data lines joined. */
export interface NamedEventFrame {
  event: string
  data: string
}

/** Reads a named-event frame; a frame without any data line is nothing to handle. */
export function namedEventOfFrame(frame: string): NamedEventFrame | undefined {
  let event = 'message'
  const data: string[] = []
  for (const line of frame.split('\n')) {
    if (line.startsWith('event:')) event = line.slice(6).trim()
    else if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5))
  }
  return data.length ? { event, data: data.join('\n') } : undefined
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
