/**
 * Saving a file the page made. In a browser the object URL downloads as usual; the desktop window saves it to the
 * download folder itself and tells the page where through the window event below, which becomes a notice.
 */
export const SHELL_DOWNLOAD_EVENT = 'vellumor:shell:download'

export function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  link.rel = 'noopener'
  document.body.appendChild(link)
  link.click()
  link.remove()
  // The download reads the object URL after this turn of the event loop.
  setTimeout(() => URL.revokeObjectURL(url), 60_000)
}

export function saveJson(value: unknown, fileName: string): void {
  saveBlob(new Blob([JSON.stringify(value, null, 2)], { type: 'application/json' }), fileName)
}

export interface ShellDownloadNotice {
  ok: boolean
  path?: string
  error?: string
}

/** The notice text of a finished download in the desktop window. */
export function shellDownloadText(notice: ShellDownloadNotice): string {
  if (notice.ok) return `文件已保存到下载文件夹：${notice.path ?? ''}`
  return `文件保存失败：${notice.error || '未知错误'}`
}

/** The file an author picked, as text, refused before reading when it is larger than `maxBytes`. */
export function readPickedFile(file: File, maxBytes: number): Promise<{ text?: string; tooLarge?: boolean }> {
  if (file.size > maxBytes) return Promise.resolve({ tooLarge: true })
  return file.text().then((text) => ({ text }))
}
