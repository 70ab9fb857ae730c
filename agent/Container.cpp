// The agent's container services.
#include "host/Container.h"

DockerMng::DockerMng() {}
DockerMng::~DockerMng()
{
    if (CSingleton<DockerMng>::m_pInstance == this) CSingleton<DockerMng>::m_pInstance = nullptr;
}

void DockerMng::RegContainerEventCallback(IContainerEvent* /*pEvent*/) {}

bool DockerMng::GetContainerInitPidList(std::list<unsigned int>& /*listInitPid*/)
{
    return false;
}

bool DockerMng::IsPidInCache(unsigned int /*nInitPid*/, const std::string& /*strContainerId*/,
                             const std::string& /*strName*/)
{
    return false;
}

bool DockerMng::GetNormalMntDirs(std::set<std::string>& /*setDirs*/, unsigned int /*nInitPid*/, bool /*bNormalOnly*/)
{
    return false;
}

CDockerProcessor::CDockerProcessor() {}
CDockerProcessor::~CDockerProcessor()
{
    if (CSingleton<CDockerProcessor>::m_pInstance == this) CSingleton<CDockerProcessor>::m_pInstance = nullptr;
}

bool CDockerProcessor::GetDockerInfoByInitPid(unsigned int /*nInitPid*/, DockerInfo& /*info*/)
{
    return false;
}

bool CDockerProcessor::GetDockerInfoByContainerID(const std::string& /*strContainerId*/, DockerInfo& /*info*/)
{
    return false;
}

std::string CDockerProcessor::SwitchToDockerAbosultePath(unsigned int nInitPid, const std::string& strPath)
{
    std::string strOut = "/proc/" + std::to_string(nInitPid) + "/root";
    if (strPath.empty() || strPath[0] != '/') strOut.push_back('/');
    strOut.append(strPath);
    return strOut;
}
