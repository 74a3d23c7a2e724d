#!/bin/sh
# Fails when libgwlink.so exports anything but its three classes, the socket
# wrapper, MD5 and the six helper functions, or when one of them is missing.
nm_tool=$1
lib=$2
syms=$("$nm_tool" -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //') || exit 1
allowed='^(gwlink::(CCmpp|CCmppClient|CCmppServer)::|TCPSocket::|MD5::|(vtable|typeinfo|typeinfo name) for gwlink::(CCmpp|CCmppClient|CCmppServer)$|gwlink::(Base64Encode|Base64Decode|GetDateTime|GetSubStr|ParseMsgid|hton64)(\[abi:cxx11\])?\()'
stray=$(printf '%s\n' "$syms" | grep -Ev "$allowed")
if [ -n "$stray" ]; then
  echo "exported but not part of the interface:"
  printf '%s\n' "$stray"
  exit 1
fi
status=0
for want in 'gwlink::CCmpp::' 'gwlink::CCmppClient::' 'gwlink::CCmppServer::' 'TCPSocket::' 'MD5::' \
            'gwlink::Base64Encode' 'gwlink::Base64Decode' 'gwlink::GetDateTime' 'gwlink::GetSubStr' \
            'gwlink::ParseMsgid' 'gwlink::hton64' 'vtable for gwlink::CCmppServer'; do
  if ! printf '%s\n' "$syms" | grep -qF "$want"; then
    echo "missing export: $want"
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports: $(printf '%s\n' "$syms" | wc -l) symbols, all part of the interface"
exit $status
