#pragma once

// The story planning and setup guide subsystem's services.
namespace vellumor::application::ports {

// The setup guide's main-plot options.
class SetupMainPlotSuggestionService {
 public:
  virtual ~SetupMainPlotSuggestionService() = default;
};

// The setup guide's plot outline.
class SetupPlotOutlineService {
 public:
  virtual ~SetupPlotOutlineService() = default;
};

}  // namespace vellumor::application::ports
