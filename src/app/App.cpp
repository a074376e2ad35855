#include "app/App.h"

namespace vantry {

App::App(AppOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {}
App::~App() = default;
void App::launch() {}
void App::refresh() {}
void App::flowChanged() {}
void App::retry() {}
void App::eject() {}
void App::forget() {}
void App::show() {}
void App::showStatus() {}
void App::quit() {}
bool App::enabled(Entry) const {
    return false;
}
bool App::visible(Entry) const {
    return false;
}
QAction* App::action(Entry) const {
    return nullptr;
}
int runApp(int, char**) {
    return 1;
}

}  // namespace vantry
