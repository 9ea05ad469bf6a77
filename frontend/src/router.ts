import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { aiInvocationDebug } from './lib/debugFlags'

// Views load on first use so the entry chunk carries only the frame.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('./views/HomeView.vue') },
  { path: '/book/:slug/workbench', name: 'Workbench', component: () => import('./views/WorkbenchView.vue') },
  // The book's character network and relation graphs, drawn from its knowledge facts.
  { path: '/book/:slug/cast', name: 'Cast', component: () => import('./views/CastView.vue') },
  { path: '/book/:slug/characters', name: 'CharacterGraph', component: () => import('./views/CharacterGraphView.vue') },
  { path: '/book/:slug/location-graph', name: 'LocationGraph', component: () => import('./views/LocationGraphView.vue') },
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
  pending('/book/:slug/chapter/:id([1-9]\\d*)', 'Chapter', '章节编辑与审阅', '这里将单独打开一章，编辑正文并查看 AI 审阅意见。', '章节分析与审计'),
  { path: '/:pathMatch(.*)*', name: 'NotFound', component: () => import('./views/NotFoundView.vue') },
)
// ---- end of later pages

export const router = createRouter({
  history: createWebHistory(import.meta.env.BASE_URL),
  routes,
})
