// The server program: prepares the process, builds the AppServer, runs its start-up and then the event loop.
#include "appserver.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/log/log.h"

#include <QCoreApplication>

#include <iomanip>
#include <iostream>
#include <memory>
#include <new>

int main(int argc, char **argv) {
    using namespace ZYN;
    std::cout << "Zyndro server starting" << std::endl;
    // The default exclusion lists are found beside the program.
    CommonUtility::setWorkingDirPath(CommonUtility::applicationFilePath().parent_path());
    std::cout << "Working dir=" << std::quoted(CommonUtility::workingDirPath().string()) << std::endl;
    // Sentry is set up before the Qt application and the AppServer are built.
    sentry::Handler::init(AppType::Server, 100);

    // The application object must outlive the server, which is reset explicitly below, before this
    // object leaves scope.
    QCoreApplication application(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::unique_ptr<AppServer> server;
    // Failures in construction or init print a message and exit with -1 without running the loop;
    // only std::exception is caught here.
    try {
        server = std::make_unique<AppServer>(application, args);
        server->init();
    } catch (const std::exception &e) {
        std::cerr << "Zyndro server initialization error: " << e.what() << std::endl;
        return -1;
    }

    // Stays -1 when run throws.
    int result = -1;
    try {
        result = server->run();
    } catch (const std::bad_alloc &e) {
        LOG_WARN(Log::mainLogger(), "A bad allocation caused the interruption of the server application: " << e.what());
        std::cerr << "Zyndro server error: " << e.what() << std::endl;
    } catch (const std::exception &e) {
        LOG_WARN(Log::mainLogger(), "A standard exception caused the interruption of the server application: " << e.what());
        std::cerr << "Zyndro server error: " << e.what() << std::endl;
    } catch (...) {
        LOG_WARN(Log::mainLogger(), "An exception of unknown type caused the interruption of the server application.");
    }
    server.reset();
    return result;
}
