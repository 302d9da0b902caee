#pragma once
// A real ImGui context without a renderer for the home area's widget tests:
// one window over the whole display per frame, input set between frames.

#include <imgui.h>

#include <functional>

namespace qel::gui::test {

struct HomeBench {
  HomeBench(float width = 900, float height = 600) : previous(ImGui::GetCurrentContext()), context(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {width, height};
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HomeBench() {
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
  }
  HomeBench(HomeBench const&) = delete;
  HomeBench& operator=(HomeBench const&) = delete;

  // One frame; body draws into the window's list. The list's commands stay
  // readable until the next frame.
  ImDrawList const& frame(std::function<void(ImDrawList&)> const& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    list = ImGui::GetWindowDrawList();
    body(*list);
    ImGui::End();
    ImGui::Render();
    return *list;
  }

  ImGuiContext* previous;
  ImGuiContext* context;
  ImDrawList* list = nullptr;
};

}  // namespace qel::gui::test
