#include "KivDataBaseEngine/DataBaseEngine.h"

#include <QDeadlineTimer>
#include <QThread>

#include "DataBaseEngineImpl.h"

namespace KivEngine {

DataBaseEngine* DataBaseEngine::m_pInstance = nullptr;
QThread* DataBaseEngine::m_pThread = nullptr;

DataBaseEngine::DataBaseEngine(QObject* parent) : QObject(parent) {}

DataBaseEngine::~DataBaseEngine() = default;

DataBaseEngine* DataBaseEngine::instance() {
    if (!m_pInstance) {
        // The worker thread only gives the engine object its thread affinity and runs an idle
        // event loop; every operation runs on the thread that calls it.
        m_pThread = new QThread(nullptr);
        m_pThread->setObjectName(QStringLiteral("QThread-DataBaseEngineImpl"));
        m_pInstance = new DataBaseEngineImpl(nullptr);
        m_pInstance->moveToThread(m_pThread);
        m_pThread->start(QThread::InheritPriority);
    }
    return m_pInstance;
}

void DataBaseEngine::release() {
    if (!m_pInstance) return;
    m_pThread->quit();
    m_pThread->wait(QDeadlineTimer(QDeadlineTimer::Forever));
    delete m_pThread;
    m_pThread = nullptr;
    delete m_pInstance;
    m_pInstance = nullptr;
}

}  // namespace KivEngine
