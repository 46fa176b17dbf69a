// tovanel-fake-server: a signalling server that says what a test tells it to, for the tests of
// what the program does with a server's words that the real one never sends: forged, malformed
// or hostile messages.
//
//   tovanel-fake-server [--on TYPE TEXT]...
//
// Listens on 127.0.0.1 on a free port and prints "listening PORT" once it accepts connections.
// Every text message a client sends is printed as "received TEXT" (its line breaks written \n),
// and answered with the TEXT of every --on whose TYPE is the message's "type", in the order
// given, each as one text message exactly as it was written on the command line. A wrong
// argument ends it with one line on standard error and status 2.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Answer {
  std::string type;
  std::string text;
};

std::mutex output;

std::string type_of(const std::string& text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  const auto tag = value.find("type");
  if (tag == value.end() || !tag->is_string()) return {};
  return tag->get<std::string>();
}

void print_received(const std::string& text) {
  std::string line = "received ";
  for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::lock_guard lock(output);
  std::cout << line << std::endl;
}

// One client, on a thread of its own, until it goes.
void serve(tcp::socket socket, const std::vector<Answer>& answers) {
  try {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string text = beast::buffers_to_string(buffer.data());
      print_received(text);
      const std::string type = type_of(text);
      for (const auto& answer : answers) {
        if (answer.type != type) continue;
        ws.text(true);
        ws.write(asio::buffer(answer.text));
      }
    }
  } catch (const std::exception&) {
    // The client has gone.
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Answer> answers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--on" || i + 2 >= argc) {
      std::cerr << "usage: tovanel-fake-server [--on TYPE TEXT]..." << std::endl;
      return 2;
    }
    answers.push_back({argv[i + 1], argv[i + 2]});
    i += 2;
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    {
      std::lock_guard lock(output);
      std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
    }
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread(serve, std::move(socket), std::cref(answers)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "tovanel-fake-server: " << e.what() << std::endl;
    return 1;
  }
}
