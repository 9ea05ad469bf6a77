// The page's side of the desktop program: `window.vellumorShell.invoke(command, args)`
// resolves with the command's JSON result or rejects with its error text. It also
// sends links that open in a new window ("_blank") to the system's handler.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers
  if (!handlers || !handlers.vellumorIpc || window.vellumorShell) return

  const invoke = (command, args = {}) =>
    handlers.vellumorIpc.postMessage(JSON.stringify({ command, args })).then(
      (answer) => JSON.parse(answer),
      (error) => {
        throw error && typeof error.message === 'string' ? error.message : String(error)
      },
    )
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
