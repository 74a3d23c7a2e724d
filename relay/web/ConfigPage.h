// The form page "Parameters": a GET shows the fields of section "Parameters"
// in page order with their current values (password fields never show
// theirs); a POST whose every field passes its check stores every field's
// key in one write and, once the connection that carried it has ended, runs
// the re-initialisation. A value out of its field's range gets an error page
// and stores nothing; an empty password field keeps the stored password.
// Against forged posts the form carries a random token that a POST must
// return; a POST from another origin (Origin, else Referer, where sent) or
// lacking any field but an unticked box stores nothing either.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <Poco/Net/NameValueCollection.h>

#include "platform/registry/Registry.h"
#include "relay/settings/SettingsSection.h"
#include "relay/web/Html.h"
#include "relay/web/WebResource.h"

namespace relay {

// The form's hidden field that carries the page's token.
inline constexpr const char* kFormTokenField = "FormToken";

// The fields of a posted form body, the first of each name; false when the
// body cannot be read as a form of that content type.
bool ParseFormFields(const std::string& contentType, const std::string& body, Poco::Net::NameValueCollection& fields);

class ConfigPage : public WebResource {
 public:
  struct Options {
    ProductInfo product;
    // The value shown for an absent LogLevel (the threshold the service uses).
    int32_t defaultLogLevel = 2;
    // The default is a run option (the debug mode's 3), not a setting: a
    // form that leaves it unchanged keeps LogLevel absent.
    bool logLevelIsRunOption = false;
    platform::registry::Root root = platform::registry::HKEY_LOCAL_MACHINE;
    std::string keyPath = kParametersKeyPath;
    // Run after a stored form, on the thread of its connection once that
    // connection has ended.
    std::function<void()> onStored;
    // When given and false, a posted form is refused with a page that says
    // so and nothing is stored (the service is stopping).
    std::function<bool()> storeAllowed;
  };

  explicit ConfigPage(Options options);

  bool NeedsLogin() const override { return true; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;

  // The form's HTML for the section as it is now.
  std::string RenderForm() const;

 private:
  void Post(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, RequestContext& context);
  bool TokenMatches(const std::string& token) const;
  // True (refusal page sent) when storeAllowed says no.
  bool RefusedWhileStopping(Poco::Net::HTTPServerResponse& response);

  Options options_;
  const std::string token_;  // made once per page; a new page (each initialisation) makes a new one
};

}  // namespace relay
