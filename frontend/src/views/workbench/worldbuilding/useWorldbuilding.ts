/** The book's worldbuilding as its panel reads and saves it; failures are thrown for the panel to tell. */
import { worldbuildingApi, type WorldbuildingSlices } from '../../../api/storyGeneration'

export function useWorldbuilding(slug: () => string) {
  return {
    get: () => worldbuildingApi.getWorldbuilding(slug()),
    save: (slices: Partial<WorldbuildingSlices>) => worldbuildingApi.updateWorldbuilding(slug(), slices),
  }
}
