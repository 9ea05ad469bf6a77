/**
 * The chapter editor's height, set here rather than by the input component's autosize: that measures a hidden
 * copy of the whole text on every change, which freezes the page for seconds when a long chapter is pasted.
 * Fitted again after each change of `sources` and of the window's size.
 */
import { useEventListener } from '@vueuse/core'
import { nextTick, watch, type Ref, type WatchSource } from 'vue'
import type { NInput } from 'naive-ui'

const MIN_EDITOR_HEIGHT = 240

export function useEditorFit(editorInput: Ref<InstanceType<typeof NInput> | null>, sources: WatchSource[]) {
  function fitEditor() {
    const area = editorInput.value?.$el?.querySelector?.('textarea') as HTMLTextAreaElement | null | undefined
    if (!area) return
    const desk = area.closest('.vx-panel-content') as HTMLElement | null
    // The editor fills the desk down to its footer and scrolls inside itself: a long chapter must not push the
    // generate and save buttons thousands of pixels down the page.
    const fitted = `${Math.max(MIN_EDITOR_HEIGHT, roomForEditor(area, desk))}px`
    if (area.style.height !== fitted) area.style.height = fitted
  }

  // A short chapter's editor still reaches down to the foot of the desk: below it only its own footer and hint,
  // not a blank band of the window.
  function roomForEditor(area: HTMLTextAreaElement, desk: HTMLElement | null): number {
    const wrapper = editorInput.value?.$el as HTMLElement | undefined
    const editor = area.closest('.vellumor-editor') as HTMLElement | null
    if (!desk || !wrapper || !editor) return 0
    const deskBox = desk.getBoundingClientRect()
    const areaBox = area.getBoundingClientRect()
    const wrapperBox = wrapper.getBoundingClientRect()
    const below = editor.getBoundingClientRect().bottom - wrapperBox.bottom + (wrapperBox.bottom - areaBox.bottom)
    const topInDesk = areaBox.top - deskBox.top + desk.scrollTop
    const padding = parseFloat(getComputedStyle(desk).paddingBottom) || 0
    return Math.floor(desk.clientHeight - padding - below - topInDesk)
  }

  watch(sources, () => void nextTick(fitEditor), { flush: 'post' })
  useEventListener(window, 'resize', fitEditor)
}
