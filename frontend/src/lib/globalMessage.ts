import type { MessageApi } from 'naive-ui'

let api: MessageApi | undefined

export function setGlobalMessage(next: MessageApi): void {
  api = next
}

/** The application's toast service, once the root component has mounted. */
export function globalMessage(): MessageApi | undefined {
  return api
}
