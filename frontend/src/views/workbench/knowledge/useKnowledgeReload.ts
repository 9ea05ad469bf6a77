/** Calls `reload` whenever any part of the knowledge panel says the knowledge changed. */
import { onBeforeUnmount, onMounted } from 'vue'
import { windowEvents } from '../../../lib/windowEvents'

export function useKnowledgeReload(reload: () => void): void {
  const listener = () => reload()
  onMounted(() => window.addEventListener(windowEvents.knowledgeReload, listener))
  onBeforeUnmount(() => window.removeEventListener(windowEvents.knowledgeReload, listener))
}
