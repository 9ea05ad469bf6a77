import { apiErrorMessage } from '../api/http/errors'
import { readableFailureText } from '../api/http/failureTexts'
import { llmControlApi, type ModelListRequest } from '../api/llmControlApi'
import type { LlmConfig } from '../lib/llmProfiles'

/** What a connection test found, in the author's words (a key in them is for the caller to mask). */
export interface ConnectionTest {
  ok: boolean
  text: string
}

/** The model configuration as the console and the settings read and write it; failures are thrown, but a test's. */
export function useLlmControl() {
  return {
    /** The whole configuration with presets and runtime, as the backend answers it (see `normalizePanel`). */
    readPanel: () => llmControlApi.getPanel(),
    saveConfig: (config: LlmConfig) => llmControlApi.saveConfig(config as unknown as Record<string, unknown>),
    async testProfile(profile: object): Promise<ConnectionTest> {
      try {
        const result = await llmControlApi.testProfile(profile as Record<string, unknown>)
        if (result.ok === true) {
          const preview = typeof result.preview === 'string' && result.preview ? ` · ${result.preview}` : ''
          return { ok: true, text: `连接成功（${result.latency_ms ?? 0}ms）${preview}` }
        }
        const raw = typeof result.error === 'string' && result.error ? result.error : ''
        const reason = raw ? readableFailureText(raw, result.code) : '连接失败，请检查服务地址、密钥和模型名后重试'
        return { ok: false, text: `测试失败：${reason}` }
      } catch (error) {
        return { ok: false, text: `测试失败：${readableFailureText(apiErrorMessage(error, '连接失败'))}` }
      }
    },
    /** The model ids the service lists; `listed` is false when it answered without a list. */
    async listModels(request: ModelListRequest): Promise<{ listed: boolean; ids: string[] }> {
      const answer = await llmControlApi.fetchModels(request)
      const ids = (Array.isArray(answer.items) ? answer.items : [])
        .map((item) => (typeof item === 'string' ? item : (item as { id?: unknown })?.id))
        .filter((id): id is string => typeof id === 'string' && id !== '')
      return { listed: answer.success, ids }
    },
  }
}
