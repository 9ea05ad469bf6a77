import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { aiInvocationDebug } from './lib/debugFlags'

// Views load on first use so the entry chunk carries only the frame.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('./views/HomeView.vue') },
  { path: '/book/:slug/workbench', name: 'Workbench', component: () => import('./views/WorkbenchView.vue') },
  // Character scheduler simulator (debug).
  { path: '/debug/scheduler', name: 'CharacterSchedulerSimulator', component: () => import('./views/debug/CharacterSchedulerSimulator.vue') },
]

// Debug builds only: open an AI session by id in the review panel (the screens that open sessions come later).
if (aiInvocationDebug()) {
  routes.push({ path: '/debug/ai-invocation', name: 'AIInvocationOpener', component: () => import('./views/debug/AIInvocationOpener.vue') })
}

// ---- Pages whose areas come later: each says what will appear there, never a blank page. A page that lands
// replaces its entry here. Any other address is the not-found page.
const pendingView = () => import('./views/PendingView.vue')
const pending = (path: string, name: string, title: string, description: string, area: string): RouteRecordRaw => ({
  path,
  name,
  component: pendingView,
  props: { title, description, area },
})
routes.push(
  pending('/book/:slug/cast', 'Cast', '角色关系网', '这里将以知识三元组绘制本书角色之间的关系网络。', '故事圣经与世界观'),
  pending('/book/:slug/chapter/:id([1-9]\\d*)', 'Chapter', '章节编辑与审阅', '这里将单独打开一章，编辑正文并查看 AI 审阅意见。', '章节分析与审计'),
  pending('/book/:slug/characters', 'CharacterGraph', '角色关系图', '这里将展示角色之间的关系图谱。', '故事圣经与世界观'),
  pending('/book/:slug/location-graph', 'LocationGraph', '地点关系图', '这里将展示地点之间的连接与从属关系。', '故事圣经与世界观'),
  { path: '/:pathMatch(.*)*', name: 'NotFound', component: () => import('./views/NotFoundView.vue') },
)
// ---- end of later pages

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes,
})
