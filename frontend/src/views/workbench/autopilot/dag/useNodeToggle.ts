/**
 * Switches a node and tells the author how it went. A refused switch (a core node cannot be turned off) shows
 * the backend's reason as an error; the success text is shown only when the backend took the change.
 */
import { useMessage } from 'naive-ui'
import { useDagStore } from '../../../../stores/dag'

export function useNodeToggle() {
  const dag = useDagStore()
  const message = useMessage()
  return async function toggle(novelId: string, nodeId: string): Promise<void> {
    const ok = await dag.toggleNode(novelId, nodeId)
    if (!ok) {
      message.error(dag.error || '切换节点状态失败')
      return
    }
    const enabled = dag.dagDefinition?.nodes.find((node) => node.id === nodeId)?.enabled
    message.success(enabled ? '节点已启用' : '节点已禁用')
  }
}
