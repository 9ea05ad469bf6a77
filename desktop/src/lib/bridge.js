// The page's side of the desktop program: `window.vellumorShell.invoke(command, args)`
// resolves with the command's JSON result or rejects with its error text. It also
// sends links that open in a new window ("_blank") to the system's handler.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers
  if (!handlers || !handlers.vellumorIpc || window.vellumorShell) return

  // Each call carries a number; the program answers by calling
  // `__vellumorShellAnswer(number, ok, text)` on this page.
  const pending = new Map()
  let lastCall = 0
  Object.defineProperty(window, '__vellumorShellAnswer', {
    value: (id, ok, text) => {
      const call = pending.get(id)
      if (!call) return
      pending.delete(id)
      if (!ok) {
        call.reject(text)
        return
      }
      try {
        call.resolve(JSON.parse(text))
      } catch (error) {
        call.reject(String(error))
      }
    },
  })
  const invoke = (command, args = {}) =>
    new Promise((resolve, reject) => {
      const id = ++lastCall
      pending.set(id, { resolve, reject })
      try {
        handlers.vellumorIpc.postMessage(JSON.stringify({ id, command, args }))
      } catch (error) {
        pending.delete(id)
        reject(error && typeof error.message === 'string' ? error.message : String(error))
      }
    })
  Object.defineProperty(window, 'vellumorShell', { value: Object.freeze({ invoke }) })

  const external = /^(https?:|mailto:|tel:)/i
  document.addEventListener(
    'click',
    (event) => {
      const start = event.target instanceof Element ? event.target : null
      const link = start && start.closest('a')
      if (!link || link.target !== '_blank' || !external.test(link.href || '')) return
      event.preventDefault()
      handlers.vellumorOpen.postMessage(link.href)
    },
    true,
  )
})()
