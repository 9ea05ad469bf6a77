// First: the token leaves the address before the router reads it.
import { pageToken } from './boot/takePageToken'
import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { initApiClient } from './boot/initApiClient'
import { installErrorHook } from './boot/errorHook'
import { DOCUMENT_TITLE } from './brand'
import { router } from './router'
import './theme/global.css'

document.title = DOCUMENT_TITLE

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
