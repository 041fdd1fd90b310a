#pragma once
// Serves the program's own pages on the local scheme, each HTML page under its amended policy.
#include <memory>
#include <string>

#include <QWebEngineUrlSchemeHandler>

#include "main/page_table.h"

namespace kf::shell {

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    PageSchemeHandler(std::shared_ptr<const PageTable> table, std::string policy, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    std::shared_ptr<const PageTable> table_;
    std::string policy_;
};

}  // namespace kf::shell
