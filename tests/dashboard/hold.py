# Test peers for the dashboard tests.
#   hold.py server PORT          accepts connections and keeps them open
#   hold.py clients PROXY_PORT TARGET_PORT N
#                                opens N connections through the HTTP proxy
#                                (CONNECT) to the target and keeps them open
import resource
import socket
import sys
import time

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

if sys.argv[1] == "server":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(sys.argv[2])))
    s.listen(4096)
    held = []
    while True:
        held.append(s.accept())
else:
    proxy, target, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    held = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", proxy))
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, target))
        held.append(c)
    for c in held:
        c.recv(256)  # the proxy's answer: the tunnel is up
    print("open", len(held), flush=True)
    while True:
        time.sleep(60)
