import type { App } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { recentIncidents, resetIncidentCenter, setIncidentPresenter } from '../incidents/incidentCenter'
import { installErrorHook } from './errorHook'

type Handler = NonNullable<App['config']['errorHandler']>
interface Feedback {
  reportError(summary: string, detail?: string): void
  peekRecentIncidents(): Array<{ summary: string; occurred_at: string; detail_length: number }>
}

let listeners: Record<string, (event: { reason: unknown }) => void>

beforeEach(() => {
  listeners = {}
  vi.stubGlobal('window', {
    addEventListener: (name: string, listener: (event: { reason: unknown }) => void) => (listeners[name] = listener),
  })
  setIncidentPresenter({ showSingle: () => undefined, showAggregate: () => undefined })
})
afterEach(() => {
  resetIncidentCenter()
  setIncidentPresenter(undefined)
  vi.unstubAllGlobals()
})

describe('the global error hook', () => {
  it('files component errors with their component, then calls the handler that was there before', () => {
    const previous = vi.fn()
    const app = { config: { errorHandler: previous as Handler } } as unknown as App
    installErrorHook(app)
    const handler = app.config.errorHandler as Handler
    handler(new Error(''), { $options: { __name: 'ChapterList' } } as never, 'render function')
    handler('plain text', null, 'setup function')
    expect(previous).toHaveBeenCalledTimes(2)
    const [second, first] = recentIncidents()
    expect(first).toMatchObject({
      source: 'vue',
      summary: '组件运行时错误',
      meta: { vue: { component_name: 'ChapterList', lifecycle: 'render function' } },
    })
    expect(second?.summary).toBe('组件运行时异常')
  })

  it('offers VellumorFeedback and files unhandled rejections once', () => {
    installErrorHook({ config: {} } as unknown as App)
    const feedback = (window as unknown as { VellumorFeedback: Feedback }).VellumorFeedback
    feedback.reportError('手动上报', '详情𝄞')
    listeners.unhandledrejection?.({ reason: undefined })
    expect(feedback.peekRecentIncidents().map(({ summary, detail_length }) => [summary, detail_length])).toEqual([
      ['未处理的 Promise 拒绝', '(empty reason)'.length],
      ['手动上报', 3],
    ])
    expect(recentIncidents()[0]?.meta.promise).toEqual({ reason_type: 'undefined' })
  })
})
