#include "client/service_connection.h"

namespace helper {

class ServiceConnection::Proxy final : public XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 {
 public:
  explicit Proxy(ServiceConnection* owner) : owner_(owner) {}
  void isFilePathWritable_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kIsFilePathWritable, r, h);
  }
  void writeDictionaryToPlistFile_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kWriteDictionaryToPlistFile, r, h);
  }
  void sendMagicPacket_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kSendMagicPacket, r, h);
  }
  void sendEchoAndRecvReply_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kSendEchoAndRecvReply, r, h);
  }
  void pdeSnmpGet_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kPdeSnmpGet, r, h);
  }
  void cancelFileWrite_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kCancelFileWrite, r, h);
  }
  void pdeGetIpAddress_XPC(const RequestString& r, const ReplyHandler& h) override {
    owner_->Send(Method::kPdeGetIpAddress, r, h);
  }

 private:
  ServiceConnection* owner_;
};

ServiceConnection::ServiceConnection(ConnectOptions options)
    : options_(std::move(options)), proxy_(std::make_unique<Proxy>(this)) {}

ServiceConnection::~ServiceConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_.joinable()) in_flight_.join();
}

void ServiceConnection::setInvalidationHandler(InvalidationHandler handler) {
  invalidation_ = std::move(handler);
}

bool ServiceConnection::resume() {
  std::string error;
  if (ConnectToService(kServiceName, &fd_, &error, options_)) return true;
  Invalidate(error);
  return false;
}

XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& ServiceConnection::remoteObjectProxy() {
  return *proxy_;
}

void ServiceConnection::Invalidate(const std::string& reason) {
  fd_.reset();
  if (invalidation_) invalidation_(reason);
}

void ServiceConnection::Send(Method method, const RequestString& request, const ReplyHandler& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_.joinable()) in_flight_.join();
  // The call goes out at once, so that the service works on it while the
  // thread that takes the reply starts; that thread runs the handler, or
  // the invalidation handler when the call could not be sent.
  std::string error;
  const bool sent = fd_ && SendCall(fd_.get(), SelectorOf(method), request, &error);
  if (!fd_) error = "not connected to helper-service";
  in_flight_ = std::thread([this, sent, error = std::move(error), reply]() mutable {
    std::string answer;
    if (sent && ReceiveReply(fd_.get(), &answer, &error)) {
      reply(answer);
    } else {
      Invalidate(error);
    }
  });
}

bool ServiceConnection::call(Method method, const RequestString& request, std::string* reply,
                             std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_ && !ConnectToService(kServiceName, &fd_, error, options_)) return false;
  if (CallService(fd_.get(), SelectorOf(method), request, reply, error)) return true;
  fd_.reset();
  return false;
}

}  // namespace helper
