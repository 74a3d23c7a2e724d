/*
 * Turns a gateway link's results into text for the operator's log. A refused login's Status and
 * the socket results the relay reports get a fixed sentence, often naming the setting to check.
 * Any other value gets a general sentence that carries the raw number.
 */
#include "relay/cmpp/LinkWords.h"

#include <cstring>

#include "platform/wsaerror.h"

namespace relay {

// Status 0 has no case here, so it too gets the general "other error" text with its number.
std::string LoginStatusWords(uint32_t status) {
  // The Status values CMPP defines for CMPP_CONNECT_RESP.
  switch (status) {
    case 1: return "消息结构错（网关不认识登录请求，请检查 SMGVersion 是否与网关一致）";
    case 2: return "非法源地址（网关不认识此登录名，请检查 SPLoginName）";
    case 3: return "认证错（登录名或密码不对，请检查 SPLoginName 和 SPPassword）";
    case 4: return "版本太高（网关不支持此协议版本，请检查 SMGVersion）";
  }
  return "其他错误（Status=" + std::to_string(status) + "，请向网关方询问其含义）";
}

std::string SocketResultWords(int result) {
  namespace p = platform;
  switch (result) {
    case -1: return "网关关闭了连接";
    case 5: return "等待网关应答超时（SocketTimeout）";
    case p::WSAECONNREFUSED: return "连接被拒绝：该地址上没有程序在此端口监听（网关未启动，或 SMGAddress/端口不对）";
    case p::WSAETIMEDOUT: return "连接超时：网关没有应答（地址不对，或被防火墙挡住）";
    case p::WSAECONNRESET: return "连接被网关重置";
    case p::WSAECONNABORTED: return "连接被中止";
    case p::WSAENETUNREACH: return "网络不可达（请检查本机路由）";
    case p::WSAEHOSTUNREACH: return "主机不可达（请检查 SMGAddress 和网络）";
    case p::WSAEHOSTDOWN: return "主机已关闭";
    case p::WSAEADDRNOTAVAIL: return "地址无效（SMGAddress 须是 IPv4 地址，如 10.1.2.3）";
    case p::WSAENETDOWN: return "网络已断开";
    case p::WSAENOTCONN: return "连接尚未建立";
    case p::WSAESHUTDOWN: return "连接已关闭";
    case p::WSAEACCES: return "没有权限";
    case p::WSAEMFILE: return "打开的文件或套接字过多";
    case p::WSAENOBUFS: return "系统缓冲区不足";
    case p::WSAEINTR: return "操作被中断（服务正在停止）";
    case p::WSAENOTSOCK: return "套接字已关闭";
  }
  // A code in 10001 to 10999 with no case is read as 10000 plus an errno, so 10099 gives the text
  // of strerror_r(99). Any other result, 0 included, gets only its number.
  if (result > 10000 && result < 11000) {
    char text[128];
    return std::string("系统错误：") + strerror_r(result - 10000, text, sizeof text);  // the GNU form
  }
  return "错误码 " + std::to_string(result);
}

}  // namespace relay
