/** Routes uncaught failures to the incident center and offers `window.VellumorFeedback` to other code. */
import type { App, ComponentPublicInstance } from 'vue'
import { codePointLength, createIncident, SOURCE_COMPONENT } from '../incidents/incident'
import { exportRecentBundle } from '../incidents/incidentActions'
import {
  installRejectionReporter,
  recentIncidents,
  reportIncident,
  reportManualIncident,
} from '../incidents/incidentCenter'

function componentName(instance: ComponentPublicInstance | null): string {
  const options = instance?.$options as { name?: string; __name?: string; __file?: string } | undefined
  if (!options) return ''
  return (
    options.name ||
    options.__name ||
    (options.__file
      ?.split(/[\\/]/)
      .pop()
      ?.replace(/\.vue$/, '') ??
      '')
  )
}

export function componentErrorSummary(error: unknown): string {
  if (error instanceof Error) return error.message || '组件运行时错误'
  return '组件运行时异常'
}

export function installErrorHook(app: App): void {
  installRejectionReporter()
  const previous = app.config.errorHandler
  app.config.errorHandler = (error, instance, info) => {
    try {
      reportIncident(
        createIncident(SOURCE_COMPONENT, componentErrorSummary(error), error, {
          meta: { vue: { component_name: componentName(instance), lifecycle: info } },
        }),
      )
    } catch {
      // Reporting must never add a second failure.
    }
    if (previous) previous(error, instance, info)
    else console.error(error)
  }
  Object.defineProperty(window, 'VellumorFeedback', {
    configurable: true,
    value: Object.freeze({
      reportError: (summary: string, detail?: string) => reportManualIncident(summary, detail),
      peekRecentIncidents: () =>
        recentIncidents().map((item) => ({
          summary: item.summary,
          occurred_at: item.occurred_at,
          detail_length: codePointLength(item.detail),
        })),
      exportRecentBundle: () => exportRecentBundle(),
    }),
  })
}
