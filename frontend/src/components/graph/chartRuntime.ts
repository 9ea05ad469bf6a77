/** The chart library's modules the graphs use, registered once when this module is first loaded. */
import { GraphChart as GraphSeries } from 'echarts/charts'
import { TooltipComponent } from 'echarts/components'
import * as echarts from 'echarts/core'
import { CanvasRenderer } from 'echarts/renderers'

echarts.use([GraphSeries, TooltipComponent, CanvasRenderer])

export { echarts }
