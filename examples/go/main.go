// Example client of the Tamber helper service: Go 1.19 or later, standard library, HTTP/1.1.
//
//	TAMBER_HELPER_TOKEN_FILE=/path/to/token go run . PROGRAM [ARG]
//
// Makes sure the service is what listens on the port, pings it, starts PROGRAM (the program
// the service allows, e.g. the demo child /usr/lib/tamber-helper/tamber-demo-child) with ARG
// (default: a marker new to this run), waits until its greeting shows in the logs, and stops
// it. Without TAMBER_HELPER_TOKEN_FILE the token is read from where the packages put it. The
// listener must belong to root, or to the uid in TAMBER_HELPER_SERVICE_UID (a service you run
// as yourself).
//
// HTTP/1.1, because Go's standard library speaks cleartext HTTP/2 only from Go 1.24 on
// (Transport.Protocols with UnencryptedHTTP2); before that it takes golang.org/x/net/http2
// with AllowHTTP and a DialTLSContext that dials plain TCP.
package main

import (
	"bytes"
	"context"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"time"
)

const origin = "http://127.0.0.1:47890"

// checkListener fails unless the socket listening on 127.0.0.1:47890 is the service's. Anyone
// may listen on the port while the service is not running; the token must never go to such a
// listener. On Linux /proc/net/tcp (and tcp6, for an IPv4-mapped socket) names the owner of
// every listening socket (state 0A). The Windows check is in the client guide.
func checkListener() error {
	if runtime.GOOS != "linux" {
		return errors.New("no listener check for this system here: see docs/client-guide.md")
	}
	allowed := map[int]bool{0: true}
	if uid, err := strconv.Atoi(os.Getenv("TAMBER_HELPER_SERVICE_UID")); err == nil {
		allowed[uid] = true
	}
	var owners []int
	for table, address := range map[string]string{
		"/proc/net/tcp":  "0100007F:BB12",
		"/proc/net/tcp6": "0000000000000000FFFF00000100007F:BB12",
	} {
		data, err := os.ReadFile(table)
		if err != nil {
			return err
		}
		for _, line := range strings.Split(string(data), "\n")[1:] {
			fields := strings.Fields(line)
			if len(fields) > 7 && fields[1] == address && fields[3] == "0A" {
				uid, err := strconv.Atoi(fields[7])
				if err != nil {
					return err
				}
				owners = append(owners, uid)
			}
		}
	}
	if len(owners) == 0 {
		return fmt.Errorf("nothing listens on %s: is the service running?", origin)
	}
	for _, uid := range owners {
		if !allowed[uid] {
			return fmt.Errorf("%s is held by uid %d, not by the service: the token was not sent", origin, uid)
		}
	}
	return nil
}

func defaultTokenFile() string {
	if runtime.GOOS == "windows" {
		return `C:\ProgramData\Tamber\token`
	}
	return "/etc/tamber-helper/token"
}

func readToken(file string) (string, error) {
	data, err := os.ReadFile(file)
	if errors.Is(err, fs.ErrPermission) {
		return "", fmt.Errorf("cannot read %s: on Linux, join the group that may read it "+
			"(sudo adduser $USER tamber-helper) and log in again", file)
	}
	if err != nil {
		return "", err
	}
	// A leading byte order mark (Windows tools may write one) and surrounding white space
	// are no part of the token.
	return strings.TrimSpace(strings.TrimPrefix(string(data), "\ufeff")), nil
}

type helper struct {
	client *http.Client
	token  string
}

func newHelper(token string) *helper {
	transport := http.DefaultTransport.(*http.Transport).Clone()
	// Close idle connections before the service does (it closes them after a while idle,
	// see docs/behaviour.md, "Time limits"), so that no request goes out on one it is closing.
	transport.IdleConnTimeout = 30 * time.Second
	// Every new connection goes to the service only: the check runs before each dial.
	dial := transport.DialContext
	transport.DialContext = func(ctx context.Context, network, addr string) (net.Conn, error) {
		if err := checkListener(); err != nil {
			return nil, err
		}
		return dial(ctx, network, addr)
	}
	return &helper{client: &http.Client{Transport: transport, Timeout: 30 * time.Second}, token: token}
}

func (h *helper) request(method, path string, params any) (int, string, error) {
	var body io.Reader
	if params != nil {
		data, err := json.Marshal(params)
		if err != nil {
			return 0, "", err
		}
		body = bytes.NewReader(data)
	}
	req, err := http.NewRequest(method, origin+path, body)
	if err != nil {
		return 0, "", err
	}
	req.Header.Set("x-tamber-helper-token", h.token)
	if params != nil {
		req.Header.Set("content-type", "application/json") // anything but JSON is refused (415)
	}
	reply, err := h.client.Do(req)
	if err != nil {
		return 0, "", err
	}
	defer reply.Body.Close()
	text, err := io.ReadAll(reply.Body)
	return reply.StatusCode, string(text), err
}

// logEntries splits a /logs body: each entry ends with LF, and one more LF stands between two.
func logEntries(body string) []string {
	if body == "" {
		return nil
	}
	return strings.Split(strings.TrimSuffix(body, "\n"), "\n\n")
}

type startParams struct {
	Path string `json:"path"`
	Arg  string `json:"arg"`
}

func run() error {
	if len(os.Args) < 2 {
		return errors.New("usage: tamber-client PROGRAM [ARG]")
	}
	// The service resolves a relative path against its own working directory.
	program, err := filepath.Abs(os.Args[1])
	if err != nil {
		return err
	}
	// The log is never cleared: a marker of this run's own tells its greeting from an earlier one.
	marker := make([]byte, 4)
	if _, err := rand.Read(marker); err != nil {
		return err
	}
	arg := "run-" + hex.EncodeToString(marker)
	if len(os.Args) > 2 {
		arg = os.Args[2]
	}
	tokenFile := os.Getenv("TAMBER_HELPER_TOKEN_FILE")
	if tokenFile == "" {
		tokenFile = defaultTokenFile()
	}
	token, err := readToken(tokenFile)
	if err != nil {
		return err
	}
	h := newHelper(token)

	status, text, err := h.request("GET", "/ping", nil)
	if err != nil {
		return err
	}
	if status == http.StatusUnauthorized {
		return errors.New("the service refused the token (401)")
	}
	if status != 200 || text != "ok" {
		return fmt.Errorf("ping: %d %q", status, text)
	}
	fmt.Println("ping: ok")

	// 200 with an empty body is the only sign of a start; any text says why not.
	status, text, err = h.request("POST", "/start", startParams{Path: program, Arg: arg})
	if err != nil {
		return err
	}
	if status != 200 || text != "" {
		return fmt.Errorf("not started: %d %s", status, text)
	}
	fmt.Printf("started %s %q\n", program, arg)

	greeting := fmt.Sprintf("Hello from the Tamber demo child, %s!", arg)
	deadline := time.Now().Add(30 * time.Second)
	for found := false; !found; {
		status, text, err = h.request("GET", "/logs", nil)
		if err != nil {
			return err
		}
		if status != 200 {
			return fmt.Errorf("logs: %d %q", status, text)
		}
		for _, entry := range logEntries(text) {
			found = found || entry == greeting
		}
		if !found {
			if time.Now().After(deadline) {
				return fmt.Errorf("no greeting within 30 s; logs: %q", text)
			}
			time.Sleep(200 * time.Millisecond)
		}
	}
	fmt.Println("logs: " + greeting)

	status, text, err = h.request("POST", "/stop", nil)
	if err != nil {
		return err
	}
	if status != 200 || text != "" {
		return fmt.Errorf("stop: %d %q", status, text)
	}
	fmt.Println("stopped")
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
