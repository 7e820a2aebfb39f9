#include "providers/model_choice.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace zephlin::providers {
namespace {

using Kind = ModelSignIn::Kind;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An installation root and the sealing key of its user, with one cache for the run.
class ModelChoiceTest : public ::testing::Test {
protected:
    ModelChoiceTest() : cache_(options()) { std::filesystem::create_directories(root()); }

    stack::CredentialCacheOptions options() const {
        stack::CredentialCacheOptions o;
        o.host = fs::HostSystem::linux;
        o.key_file_for_testing = key_dir_ / "seal.key";
        return o;
    }
    std::filesystem::path root() const { return root_dir_ / "Zephlin"; }
    std::string record_text() const { return read_file(saved_intent_path(root())); }
    // What a later run of the program reads back.
    std::optional<std::string> sealed(std::string_view name) const {
        stack::CredentialCache later(options());
        return *later.read(root(), name);
    }

    std::expected<void, commands::Problem> save(const stack::EnvValues& managed, const ModelSignIn& sign_in,
                                                const stack::EnvValues& plain = {}) {
        stack::EnvValues drop;
        for (const auto& [name, value] : managed) drop.emplace(name, "");
        return save_model_choice(cache_, root(), plain, managed, drop, sign_in);
    }

    TempDir root_dir_;
    TempDir key_dir_;
    stack::CredentialCache cache_;
};

TEST_F(ModelChoiceTest, ClaudePlanOnAFreshInstallation) {
    root_dir_.write("Zephlin/.env", "# mine\nCLAUDE_CODE_OAUTH_TOKEN=left-over\nUSER_KEPT=1\n");
    auto saved = save({{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-token"}}, {.kind = Kind::claude_plan},
                      {{"BOT_PROVIDER", "anthropic"}});
    ASSERT_TRUE(saved) << commands::describe_problem(saved.error());

    EXPECT_EQ(record_text(), R"({"version":1,"categories":["claude-plan"],"model":"claude-plan","compatible_endpoint":null})");
    EXPECT_EQ(sealed("CLAUDE_CODE_OAUTH_TOKEN"), "sk-ant-oat01-token");
    const auto env = read_file(root() / ".env");
    EXPECT_EQ(env.find("CLAUDE_CODE_OAUTH_TOKEN"), std::string::npos) << env;
    EXPECT_EQ(env.find("sk-ant-oat01-token"), std::string::npos) << env;
    EXPECT_NE(env.find("# mine\nUSER_KEPT=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("BOT_PROVIDER=anthropic"), std::string::npos) << env;
    EXPECT_EQ(read_file(root() / ".langchain" / "chatgpt-auth.json"), "{}\n");
    EXPECT_EQ(mode_of(saved_intent_path(root())), 0600u);
}

TEST_F(ModelChoiceTest, RecordThatCannotBeReadCountsAsNothingSavedAndIsRewritten) {
    for (const std::string text : {
             R"({"version":2,"categories":["intelligence"],"model":null,"compatible_endpoint":null})",
             R"({"version":1,"categories":["intelligence"],"model":null,"compatible_endpoint":null,"extra":1})",
             R"({"version":1,"categories":["intelligence"],"categories":[]})",
             R"({"version":1,"categories":["Intelligence"]})",
             R"({"categories":["intelligence"]})",
             R"([1,["intelligence"]])",
             "not json",
         }) {
        SCOPED_TRACE(text);
        root_dir_.write("Zephlin/.zephlin-saved.json", text);
        EXPECT_EQ(read_saved_intent(root()), SavedIntent{});
        EXPECT_EQ(read_saved_intent_if_any(root()), std::nullopt);
    }
    ASSERT_TRUE(save({}, {.kind = Kind::open_ai_api_key}));
    EXPECT_EQ(record_text(), R"({"version":1,"categories":[],"model":"open-ai-api-key","compatible_endpoint":null})");

    root_dir_.write("Zephlin/.zephlin-saved.json", R"({"categories":["xai-oauth","intelligence","xai-oauth"],"version":1})");
    SavedIntent expected;
    expected.categories = {Category::intelligence, Category::xai_oauth};
    EXPECT_EQ(read_saved_intent(root()), expected);
}

TEST_F(ModelChoiceTest, GivenSecretsDecideTheirCategoriesAndOthersStay) {
    ASSERT_TRUE(save({{"INTELLIGENCE_API_KEY", "ik"}, {"OPENAI_API_KEY", "ok"}, {"ANTHROPIC_API_KEY", "ak"}},
                     {.kind = Kind::anthropic_api_key}));
    EXPECT_EQ(record_text(),
              R"({"version":1,"categories":["intelligence","open-ai-api-key","anthropic-api-key"],)"
              R"("model":"anthropic-api-key","compatible_endpoint":null})");

    ASSERT_TRUE(save({{"OPENAI_API_KEY", " "}}, {.kind = Kind::anthropic_api_key}));
    EXPECT_EQ(read_saved_intent(root()).categories,
              (std::set<Category>{Category::intelligence, Category::anthropic_api_key}));
    EXPECT_FALSE(stack::has_cached_secret(root(), "OPENAI_API_KEY"));
    EXPECT_EQ(sealed("INTELLIGENCE_API_KEY"), "ik");
}

TEST_F(ModelChoiceTest, SignInKindsMoveTheirCategories) {
    struct Case {
        std::string name;
        ModelSignIn sign_in;
        std::string categories;
        std::string model;
    };
    // Every kind starts from a record holding all categories.
    const Case cases[] = {
        {"none", {.kind = Kind::none}, R"(["intelligence","open-ai-api-key","anthropic-api-key","claude-plan"])", "null"},
        {"openai key", {.kind = Kind::open_ai_api_key},
         R"(["intelligence","open-ai-api-key","anthropic-api-key","claude-plan"])", R"("open-ai-api-key")"},
        {"chatgpt plan", {.kind = Kind::chat_gpt_plan, .chatgpt_token_store = R"({"tokens":1})"},
         R"(["intelligence","open-ai-api-key","anthropic-api-key","claude-plan","chat-gpt-plan"])", R"("chat-gpt-plan")"},
        {"chatgpt plan, blank store", {.kind = Kind::chat_gpt_plan, .chatgpt_token_store = " \n"},
         R"(["intelligence","open-ai-api-key","anthropic-api-key","claude-plan"])", R"("chat-gpt-plan")"},
        {"google", {.kind = Kind::provider_oauth, .provider = "google"},
         R"(["intelligence","anthropic-api-key","claude-plan","google-oauth"])", R"("google-oauth")"},
        {"capital Google is no google", {.kind = Kind::provider_oauth, .provider = "Google"},
         R"(["intelligence","anthropic-api-key","claude-plan","xai-oauth"])", R"("xai-oauth")"},
        {"endpoint without a key", {.kind = Kind::compatible_endpoint, .base_url = "http://h/v1", .api_key = "no-key-needed"},
         R"(["intelligence","anthropic-api-key","claude-plan"])", R"("compatible-endpoint")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root_dir_.write("Zephlin/.zephlin-saved.json",
                        R"({"version":1,"categories":["intelligence","open-ai-api-key","anthropic-api-key","claude-plan",)"
                        R"("chat-gpt-plan","compatible-endpoint-api-key","google-oauth","xai-oauth"],)"
                        R"("model":"claude-plan","compatible_endpoint":"http://old/v1"})");
        ASSERT_TRUE(save({}, c.sign_in));
        EXPECT_EQ(record_text(), R"({"version":1,"categories":)" + c.categories + R"(,"model":)" + c.model +
                                     R"(,"compatible_endpoint":null})");
    }
}

TEST_F(ModelChoiceTest, EndpointKeyIsSealedAsACredentialAndDroppedWhenNoLongerUsed) {
    ASSERT_TRUE(save({}, {.kind = Kind::compatible_endpoint, .base_url = " http://127.0.0.1:11434/v1 ", .api_key = " sk-local "}));
    EXPECT_EQ(record_text(),
              R"({"version":1,"categories":["compatible-endpoint-api-key"],"model":"compatible-endpoint",)"
              R"("compatible_endpoint":"http://127.0.0.1:11434/v1"})");
    const auto credential = sealed("OPENAI_COMPATIBLE_CREDENTIAL");
    ASSERT_TRUE(credential);
    EXPECT_EQ(*credential, R"({"base_url":"http://127.0.0.1:11434/v1","api_key":"sk-local"})");
    EXPECT_EQ(*saved_endpoint_key("http://127.0.0.1:11434/v1", *credential), "sk-local");

    // A key that needs none: the sealed credential goes, the endpoint stays the model.
    ASSERT_TRUE(save({}, {.kind = Kind::compatible_endpoint, .base_url = "http://127.0.0.1:11434/v1", .api_key = "no-key-needed"}));
    EXPECT_FALSE(stack::has_cached_secret(root(), "OPENAI_COMPATIBLE_CREDENTIAL"));
    EXPECT_EQ(record_text(), R"({"version":1,"categories":[],"model":"compatible-endpoint","compatible_endpoint":null})");

    // Back to a key, then over to an OpenAI key: removed again.
    ASSERT_TRUE(save({}, {.kind = Kind::compatible_endpoint, .base_url = "http://h/v1", .api_key = "k"}));
    ASSERT_TRUE(stack::has_cached_secret(root(), "OPENAI_COMPATIBLE_CREDENTIAL"));
    ASSERT_TRUE(save({{"OPENAI_API_KEY", "sk-openai"}}, {.kind = Kind::open_ai_api_key}));
    EXPECT_FALSE(stack::has_cached_secret(root(), "OPENAI_COMPATIBLE_CREDENTIAL"));
    EXPECT_EQ(record_text(),
              R"({"version":1,"categories":["open-ai-api-key"],"model":"open-ai-api-key","compatible_endpoint":null})");
}

TEST_F(ModelChoiceTest, ChatGptTokenStoreIsWrittenUserOnlyAndResetByOtherSignIns) {
    ASSERT_TRUE(save({}, {.kind = Kind::chat_gpt_plan, .chatgpt_token_store = "  {\"tokens\":{\"id\":\"x\"}}\r\n"}));
    const auto store = root() / ".langchain" / "chatgpt-auth.json";
    EXPECT_EQ(read_file(store), "{\"tokens\":{\"id\":\"x\"}}\n");
    EXPECT_EQ(mode_of(store), 0600u);
    EXPECT_EQ(mode_of(store.parent_path()), 0700u);

    ASSERT_TRUE(save({}, {.kind = Kind::provider_oauth, .provider = "xai"}));
    EXPECT_EQ(read_file(store), "{}\n");
}

// The files of a root, the sealed folder's included, but for the user's key folder.
std::set<std::string> files_under(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        names.insert(std::filesystem::relative(entry.path(), root).generic_string());
    return names;
}

TEST_F(ModelChoiceTest, AFailedSwitchOfProvidersPutsBackEveryFileItChanged) {
    const stack::EnvValues anthropic = {{"ANTHROPIC_API_KEY", "sk-ant-old"}, {"OPENAI_API_KEY", ""}};
    const stack::EnvValues openai = {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "sk-new"}};
    root_dir_.write("Zephlin/.env", "# mine\n");
    ASSERT_TRUE(save(anthropic, {.kind = Kind::anthropic_api_key}, {{"BOT_PROVIDER", "anthropic"}}));
    const auto record_before = record_text();
    const auto env_before = read_file(root() / ".env");
    const auto files_before = files_under(root());

    // A folder at each later file in turn stands in for a disk that fills up there.
    struct Case {
        const char* in_the_way;
        std::string_view said;
    };
    const Case cases[] = {
        {".secrets/OPENAI_API_KEY.dpapi", "Zephlin could not save your sign-in details to this computer's protected storage."},
        {".langchain/chatgpt-auth.json", "Zephlin could not save the model sign-in. Try Start again."},
        {".zephlin-saved.json",
         "Zephlin could not record the saved connections. Your previous settings are kept; try Start again."},
        {".env", "Zephlin could not write its settings."},
    };
    for (const auto& c : cases) {
        const auto blocked = root() / c.in_the_way;
        const auto moved = root_dir_ / "moved-aside";
        const bool existed = std::filesystem::exists(blocked);
        if (existed) std::filesystem::rename(blocked, moved);
        std::filesystem::create_directories(blocked / "child");

        auto switched = save(openai, {.kind = Kind::open_ai_api_key}, {{"BOT_PROVIDER", "openai"}});
        ASSERT_FALSE(switched) << c.in_the_way;
        EXPECT_EQ(switched.error().said, c.said) << c.in_the_way;
        EXPECT_NE(switched.error().detail.value_or("").find(blocked.string()), std::string::npos)
            << c.in_the_way << ": " << switched.error().detail.value_or("");

        std::filesystem::remove_all(blocked);
        if (existed) std::filesystem::rename(moved, blocked);
        // What a later run finds: the old key, still offered, and nothing of the failed switch.
        EXPECT_EQ(sealed("ANTHROPIC_API_KEY"), "sk-ant-old") << c.in_the_way;
        EXPECT_EQ(sealed("OPENAI_API_KEY"), std::nullopt) << c.in_the_way;
        EXPECT_EQ(record_text(), record_before) << c.in_the_way;
        EXPECT_TRUE(read_saved_intent(root()).categories.contains(Category::anthropic_api_key)) << c.in_the_way;
        EXPECT_EQ(read_file(root() / ".env"), env_before) << c.in_the_way;
        EXPECT_EQ(files_under(root()), files_before) << c.in_the_way;
        // The cache of this run forgot the value it had sealed.
        EXPECT_EQ(*cache_.read(root(), "OPENAI_API_KEY"), std::nullopt) << c.in_the_way;
    }

    // With the way clear, the switch goes through and only then is the old key removed.
    ASSERT_TRUE(save(openai, {.kind = Kind::open_ai_api_key}, {{"BOT_PROVIDER", "openai"}}));
    EXPECT_EQ(sealed("ANTHROPIC_API_KEY"), std::nullopt);
    EXPECT_EQ(sealed("OPENAI_API_KEY"), "sk-new");
    EXPECT_EQ(read_saved_intent(root()).model, ModelIntent::open_ai_api_key);
    for (const auto& name : files_under(root())) EXPECT_EQ(name.find(fs::kept_file_prefix), std::string::npos) << name;
}

// The same switch on a real file system that is full: a small tmpfs, filled to one free page, so
// that the new sealed key still fits and the next file does not.
TEST_F(ModelChoiceTest, AFailedSwitchOnAFullDiskKeepsTheOldKey) {
    const auto mounted = root_dir_ / "small";
    std::filesystem::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const auto root = mounted / "Zephlin";
    std::filesystem::create_directories(root);
    const stack::EnvValues anthropic = {{"ANTHROPIC_API_KEY", "sk-ant-old"}, {"OPENAI_API_KEY", ""}};
    const stack::EnvValues openai = {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "sk-new"}};
    const auto drop = [](const stack::EnvValues& managed) {
        stack::EnvValues names;
        for (const auto& [name, value] : managed) names.emplace(name, "");
        return names;
    };
    ASSERT_TRUE(save_model_choice(cache_, root, {{"BOT_PROVIDER", "anthropic"}}, anthropic, drop(anthropic),
                                  {.kind = Kind::anthropic_api_key}));
    const auto record_before = read_file(saved_intent_path(root));

    // Fill it, then give back one page.
    const auto filler = mounted / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) / 4096 * 4096 - 4096);

    auto switched = save_model_choice(cache_, root, {{"BOT_PROVIDER", "openai"}}, openai, drop(openai),
                                      {.kind = Kind::open_ai_api_key});
    ASSERT_FALSE(switched);
    // The new key was sealed; the disk filled up at the next file.
    EXPECT_EQ(switched.error().said, "Zephlin could not save the model sign-in. Try Start again.");
    EXPECT_NE(switched.error().detail.value_or("").find("No space left on device"), std::string::npos)
        << commands::describe_problem(switched.error());
    stack::CredentialCache later(options());
    EXPECT_EQ(*later.read(root, "ANTHROPIC_API_KEY"), "sk-ant-old");
    EXPECT_EQ(*later.read(root, "OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(read_file(saved_intent_path(root)), record_before);

    std::filesystem::remove(filler);
    ASSERT_TRUE(save_model_choice(cache_, root, {{"BOT_PROVIDER", "openai"}}, openai, drop(openai),
                                  {.kind = Kind::open_ai_api_key}));
    EXPECT_EQ(*stack::CredentialCache(options()).read(root, "ANTHROPIC_API_KEY"), std::nullopt);
}

TEST(ModelChoiceRecords, ReadTheirArrayForms) {
    SavedIntent full;
    full.categories = {Category::intelligence, Category::compatible_endpoint_api_key};
    full.model = ModelIntent::compatible_endpoint;
    full.compatible_endpoint = "http://127.0.0.1:8000/v1";
    SavedIntent no_endpoint = full;
    no_endpoint.compatible_endpoint.reset();
    SavedIntent nothing;
    struct Case {
        std::string text;
        std::expected<SavedIntent, std::string> read;  // the error: a part of the refusal
    };
    const Case cases[] = {
        {R"([1,["compatible-endpoint-api-key","intelligence"],"compatible-endpoint","http://127.0.0.1:8000/v1"])", full},
        {R"([1,["compatible-endpoint-api-key","intelligence"],"compatible-endpoint"])", no_endpoint},
        {R"([1,["compatible-endpoint-api-key","intelligence"],"compatible-endpoint",null])", no_endpoint},
        {R"([1,[],null])", nothing},
        {R"([1,[]])", std::unexpected("struct SavedIntent with 4 elements")},
        {R"([1,[],null,null,null])", std::unexpected("fewer elements")},
        {R"([256,[],null])", std::unexpected("256")},
        {R"([1,["Intelligence"],null])", std::unexpected("Intelligence")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_saved_intent(c.text);
        if (c.read) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.read.error()), std::string::npos) << read.error();
        }
    }

    EXPECT_EQ(parse_compatible_credential(R"(["https://api.example/v1/","sk-x"])"),
              (CompatibleCredential{"https://api.example/v1/", "sk-x"}));
    for (const std::string text : {R"(["https://api.example/v1/"])", R"(["https://api.example/v1/","sk-x","x"])",
                                   R"(["https://api.example/v1/",null])", R"("https://api.example/v1/")"}) {
        EXPECT_FALSE(parse_compatible_credential(text)) << text;
    }
    EXPECT_EQ(saved_endpoint_key("https://api.example/v1/", R"(["https://api.example/v1/"," sk-x "])"), " sk-x ");
}

TEST(SavedEndpointKey, MatchesOnlyItsOwnAddressAndAUsableKey) {
    const std::string_view unavailable = "That saved endpoint key is unavailable for this address. Enter its API key again.";
    const std::string stored = R"({"base_url":"https://api.example/v1/","api_key":" sk-x "})";
    struct Case {
        std::string base_url;
        std::string stored;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"https://api.example/v1/", stored, " sk-x "},
        {"  https://api.example/v1/\t", stored, " sk-x "},
        {"https://api.example/v1", stored, std::nullopt},
        {"https://API.example/v1/", stored, std::nullopt},
        {"https://api.example/v1/", R"({"base_url":"https://api.example/v1/","api_key":"no-key-needed"})", std::nullopt},
        {"https://api.example/v1/", R"({"base_url":"https://api.example/v1/","api_key":"  "})", std::nullopt},
        {"https://api.example/v1/", R"({"base_url":"https://api.example/v1/","api_key":"k","extra":1})", std::nullopt},
        {"https://api.example/v1/", R"({"base_url":"https://api.example/v1/"})", std::nullopt},
        {"https://api.example/v1/", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url + " / " + c.stored);
        auto key = saved_endpoint_key(c.base_url, c.stored);
        if (c.key) {
            ASSERT_TRUE(key);
            EXPECT_EQ(*key, *c.key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), commands::make_problem(std::string(unavailable)));
        }
    }
}

TEST(ModelChoiceNames, ReadExactNamesOnly) {
    EXPECT_EQ(*category_from_name("compatible-endpoint-api-key"), Category::compatible_endpoint_api_key);
    EXPECT_EQ(category_from_name("Intelligence").error(),
              "unknown variant `Intelligence`, expected one of `intelligence`, `open-ai-api-key`, `anthropic-api-key`, "
              "`claude-plan`, `chat-gpt-plan`, `compatible-endpoint-api-key`, `google-oauth`, `xai-oauth`");
    EXPECT_EQ(*model_intent_from_name("xai-oauth"), ModelIntent::xai_oauth);
    EXPECT_FALSE(model_intent_from_name("compatible-endpoint-api-key"));
}

TEST(ModelSignInOf, CarriesWhatTheSavingReads) {
    auto plan = model_sign_in_of(stack::ChatGptPlan{"{\"a\":1}"});
    EXPECT_EQ(plan.kind, Kind::chat_gpt_plan);
    EXPECT_EQ(plan.chatgpt_token_store, "{\"a\":1}");
    auto endpoint = model_sign_in_of(stack::CompatibleEndpoint{"http://h/v1", std::nullopt, "k", "m"});
    EXPECT_EQ(endpoint.kind, Kind::compatible_endpoint);
    EXPECT_EQ(endpoint.base_url, "http://h/v1");
    EXPECT_EQ(endpoint.api_key, "k");
    auto oauth = model_sign_in_of(stack::ProviderSignIn{"/root/.zephlin/model-oauth.json", "proxy", "grok"}, "xai");
    EXPECT_EQ(oauth.kind, Kind::provider_oauth);
    EXPECT_EQ(oauth.provider, "xai");
}

}  // namespace
}  // namespace zephlin::providers
