/** One pending call that every trigger pushes back; cancelled with the owning scope. */
import { getCurrentScope, onScopeDispose } from 'vue'

export function useDebounced(delayMs: number, action: () => unknown) {
  let timer: ReturnType<typeof setTimeout> | undefined
  const cancel = () => {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }
  const trigger = () => {
    cancel()
    timer = setTimeout(() => {
      timer = undefined
      void action()
    }, delayMs)
  }
  if (getCurrentScope()) onScopeDispose(cancel)
  return { trigger, cancel }
}
