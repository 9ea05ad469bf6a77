/** The autopilot workspace's active tab, and which view the operations tab shows. */
import { defineStore } from 'pinia'

export type WorkspaceTab = 'cockpit' | 'governance' | 'dashboard' | 'operations'
export type OperationsSubview = 'monitor' | 'dag'

export const autopilotWorkspaceTabs: ReadonlyArray<{
  key: WorkspaceTab
  label: string
  short: string
  description: string
}> = [
  { key: 'cockpit', label: '全托管驾驶', short: '驾驶舱', description: '启动、暂停与写作进度' },
  { key: 'governance', label: '总编辑驾驶舱', short: '总编辑', description: '叙事契约、故事线与治理报告' },
  { key: 'dashboard', label: '仪表盘', short: '仪表盘', description: '张力曲线与质量指标' },
  { key: 'operations', label: '监控 · DAG', short: '工作流', description: '实时日志与 DAG 画布' },
]

export const useAutopilotWorkspace = defineStore('autopilotWorkspace', {
  state: () => ({ activeTab: 'cockpit' as WorkspaceTab, operationsSubview: 'monitor' as OperationsSubview }),
  actions: {
    setTab(tab: WorkspaceTab) {
      this.activeTab = tab
    },
    setOperationsSubview(view: OperationsSubview) {
      this.operationsSubview = view
      if (view === 'dag') this.activeTab = 'operations'
    },
    openMonitor() {
      this.activeTab = 'operations'
      this.operationsSubview = 'monitor'
    },
  },
})
