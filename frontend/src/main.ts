import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { initApiClient } from './boot/initApiClient'
import { adoptBrowserPageToken } from './boot/pageToken'
import { installErrorHook } from './boot/errorHook'
import { DOCUMENT_TITLE } from './brand'
import { router } from './router'
import './theme/global.css'

document.title = DOCUMENT_TITLE
// Before the router reads the address: the token in it must not reach the history or a route's query.
const pageToken = adoptBrowserPageToken()

async function boot() {
  const app = createApp(App)
  installErrorHook(app)
  app.use(createPinia()).use(router)
  try {
    await initApiClient(pageToken)
  } catch (error) {
    console.warn('[Init] API 客户端初始化失败（可稍后重试）:', error)
  }
  app.mount('#app')
}

void boot()
