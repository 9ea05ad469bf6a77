// The entry imports this first: ES modules run in import order, so the address loses its token here, before the
// router module reads the address (the router writes the address it read back into the history).
import { adoptBrowserPageToken } from './pageToken'

export const pageToken = adoptBrowserPageToken()
