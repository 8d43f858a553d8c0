#include "dialog/dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace quorvel::platform::dialog {
namespace {

struct Pending {
  GtkWindow* parent = nullptr;  // a reference of our own while we wait for the idle turn
  MessageDialog dialog;
  DialogAnswer answer;  // moved to the dialog once it is up
  ~Pending() {
    if (parent) g_object_unref(parent);
  }
};

// Also runs when the idle turn never comes: the unused answer is then simply let go.
void free_pending(gpointer data) {
  delete static_cast<Pending*>(data);
}

void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  std::optional<std::size_t> pressed;
  if (response >= 0) pressed = static_cast<std::size_t>(response);
  // Answer once: later signals of the dying dialog find nothing to call.
  DialogAnswer call = std::exchange(*answer, nullptr);
  gtk_widget_destroy(GTK_WIDGET(widget));
  if (call) call(pressed);
}

void free_answer(gpointer data, GClosure*) {
  auto* answer = static_cast<DialogAnswer*>(data);
  // Destroyed without a response (the application ended): no button was pressed.
  if (*answer) (*answer)(std::nullopt);
  delete answer;
}

gboolean put_up(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // "%s": the texts are shown as they are, never read as a format or as markup.
  GtkWidget* widget = gtk_message_dialog_new(
      pending->parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", pending->dialog.title.c_str());
  if (!widget) {
    if (pending->answer) std::exchange(pending->answer, nullptr)(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  gtk_window_set_title(GTK_WINDOW(widget), pending->dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           pending->dialog.secondary.c_str());
  for (std::size_t i = 0; i < pending->dialog.buttons.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(
        GTK_DIALOG(widget), pending->dialog.buttons[i].c_str(), static_cast<gint>(i));
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  if (pending->dialog.default_button)
    gtk_dialog_set_default_response(GTK_DIALOG(widget),
                                    static_cast<gint>(*pending->dialog.default_button));
  auto* answer = new DialogAnswer(std::move(pending->answer));
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), answer, free_answer,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(widget));
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_message_dialog(void* parent, MessageDialog dialog, DialogAnswer answer) {
  auto* pending = new Pending{nullptr, std::move(dialog), std::move(answer)};
  if (parent) pending->parent = GTK_WINDOW(g_object_ref(parent));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, put_up, pending, free_pending);
}

}  // namespace quorvel::platform::dialog
